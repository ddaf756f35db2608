#include "UiMailbox.h"

void UiMailbox::Post(std::function<void()> work) {
    {
        std::lock_guard hold(lock);
        posted.push_back(std::move(work));
    }
    // Invoked by name: the event carries no data of ours, only the wake-up.
    QMetaObject::invokeMethod(this, "RunPosted", Qt::QueuedConnection);
}

void UiMailbox::RunPosted() {
    std::deque<std::function<void()>> due;
    {
        std::lock_guard hold(lock);
        due.swap(posted);
    }
    for (std::function<void()>& work : due)
        work();
}
