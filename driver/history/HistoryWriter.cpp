#include "HistoryWriter.h"

#include "SeriesArchiver.h"

HistoryWriter::HistoryWriter(Report report) : report(std::move(report)) {}

HistoryWriter::~HistoryWriter() {
    {
        const std::lock_guard guard(lock);
        ending = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
}

void HistoryWriter::Store(SeriesRecord record, std::string url) {
    {
        const std::lock_guard guard(lock);
        queue.push_back({std::move(record), std::move(url)});
        if (!thread.joinable())
            thread = std::thread([this] { Run(); });
    }
    wake.notify_one();
}

void HistoryWriter::WaitUntilIdle() {
    std::unique_lock guard(lock);
    idle.wait(guard, [this] { return queue.empty() && !busy; });
}

void HistoryWriter::Run() {
    std::unique_lock guard(lock);
    for (;;) {
        wake.wait(guard, [this] { return ending || !queue.empty(); });
        if (queue.empty())
            return;  // ending, and nothing left to store
        Job job = std::move(queue.front());
        queue.pop_front();
        busy = true;
        guard.unlock();
        std::string error;
        const bool stored = StoreSeries(job.record, job.url, &error);
        if (report)
            report(stored, error);
        guard.lock();
        busy = false;
        idle.notify_all();
    }
}
