// Public within the driver. Stores the window's series in the history on a
// thread of its own: opening a store, above all a PostgreSQL server that
// does not answer, can take seconds that the window's thread must not wait.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "SeriesRecord.h"

class HistoryWriter {
  public:
    // Runs on the writer's thread after each record: stored or not, and
    // when not, a text that names the store and its error.
    using Report = std::function<void(bool stored, const std::string& error)>;

    explicit HistoryWriter(Report report);
    // Stores what is still queued, then ends the thread.
    ~HistoryWriter();
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    // Any thread: queues the record for the store at `url` (as
    // HistoryStore::Open takes it). The thread starts with the first one.
    void Store(SeriesRecord record, std::string url);
    // Blocks until every record queued so far was stored or reported.
    void WaitUntilIdle();

  private:
    struct Job {
        SeriesRecord record;
        std::string url;
    };

    void Run();

    Report report;
    std::mutex lock;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Job> queue;
    bool busy = false;  // a job is being stored
    bool ending = false;
    std::thread thread;  // last: started after the state above exists
};
