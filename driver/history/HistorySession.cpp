#include "HistorySession.h"

HistorySession::~HistorySession() {
    {
        const std::lock_guard guard(lock);
        ending = true;
        queue.clear();
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
}

void HistorySession::Run(std::string url, Task task) {
    {
        const std::lock_guard guard(lock);
        queue.push_back({std::move(url), std::move(task)});
        if (!thread.joinable())
            thread = std::thread([this] { Loop(); });
    }
    wake.notify_one();
}

void HistorySession::WaitUntilIdle() {
    std::unique_lock guard(lock);
    idle.wait(guard, [this] { return queue.empty() && !busy; });
}

HistoryStore* HistorySession::StoreAt(const std::string& url, std::string* error) {
    if (store && url == storeUrl)
        return store.get();
    store.reset();
    storeUrl = url;
    store = HistoryStore::Open(url, error);
    return store.get();
}

void HistorySession::Loop() {
    std::unique_lock guard(lock);
    for (;;) {
        wake.wait(guard, [this] { return ending || !queue.empty(); });
        if (ending)
            break;
        Job job = std::move(queue.front());
        queue.pop_front();
        busy = true;
        guard.unlock();
        std::string error;
        HistoryStore* opened = StoreAt(job.url, &error);
        job.task(opened, error);
        guard.lock();
        busy = false;
        idle.notify_all();
    }
    guard.unlock();
    // The connection is closed on the thread that opened it.
    store.reset();
    guard.lock();
    busy = false;
    idle.notify_all();
}
