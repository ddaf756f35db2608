// Public. Hands work from worker threads to a window's thread without
// waiting for it.
#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <mutex>

// Post() may be called from any thread; the posted functions run on the
// mailbox's thread, in the order posted, from its event loop. The functions
// travel through a std::mutex, not through Qt's event queue, so that what
// they carry is visibly handed over (also to ThreadSanitizer, which cannot
// see the synchronisation inside Qt). Functions still waiting when the
// mailbox is destroyed are dropped.
class UiMailbox : public QObject {
    Q_OBJECT

  public:
    explicit UiMailbox(QObject* parent = nullptr) : QObject(parent) {}

    void Post(std::function<void()> work);

  private:
    Q_INVOKABLE void RunPosted();

    std::mutex lock;
    std::deque<std::function<void()>> posted;
};
