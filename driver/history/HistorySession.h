// Public within the driver. The window's way to its history store: one
// thread of its own opens the store and runs every task on it there. Qt SQL
// ties a connection to the thread that opened it, and opening a PostgreSQL
// server that does not answer takes its whole connect timeout, which the
// window's thread must never wait out.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "HistoryStore.h"

class HistorySession {
  public:
    // Runs on the session's thread with the store open at the task's URL,
    // or with `store` null and `openError` saying why it cannot be opened.
    using Task = std::function<void(HistoryStore* store, const std::string& openError)>;

    HistorySession() = default;
    // Drops the tasks not begun, waits for the one under way, and closes the
    // store on the session's thread.
    ~HistorySession();
    HistorySession(const HistorySession&) = delete;
    HistorySession& operator=(const HistorySession&) = delete;

    // Any thread: queues `task` for the store at `url` (as HistoryStore::Open
    // takes it). Tasks run one at a time, in the order queued. The store
    // stays open while the URL stays the same; one that could not be opened
    // is tried again by the next task.
    void Run(std::string url, Task task);
    // Blocks until every task queued so far has run.
    void WaitUntilIdle();

  private:
    struct Job {
        std::string url;
        Task task;
    };

    void Loop();
    // Session's thread: the store at `url`, opened if need be.
    HistoryStore* StoreAt(const std::string& url, std::string* error);

    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Job> queue;
    bool busy = false;
    bool ending = false;
    // Session's thread only.
    std::unique_ptr<HistoryStore> store;
    std::string storeUrl;
    std::thread thread;  // last: started after the state above exists
};
