// Public. Lines of text to a file descriptor, written by a thread of its
// own, so that the threads that hand them over (a meter's period, a capture,
// a server's connection) never wait for a terminal that is paused (Ctrl-S)
// or a pipe that nobody reads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

// At most `capacity` lines wait to be written. A line handed over while that
// many wait is left out, unless it is to be kept; the older lines that wait
// go first. Where lines were left out, a note of how many stands in their
// place in the output, so that a reader sees the gap. Once the descriptor
// refuses a write (its reader went away: EPIPE, a hung-up terminal: EIO),
// nothing more is written and lines are dropped as they come. The program
// must ignore SIGPIPE for a closed pipe to read as EPIPE.
class LineWriter {
  public:
    static constexpr size_t kDefaultCapacity = 1000;

    enum class WhenFull {
        LeaveOut,  // a line that comes again (a period's figures)
        Keep,      // a line that must not go missing: queued beyond the bound
    };

    explicit LineWriter(int fd, size_t capacity = kDefaultCapacity);
    // Writes everything still waiting, however long the reader takes to
    // read it, then ends the thread.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Any thread; never waits for the descriptor. A newline is added.
    void Post(std::string line, WhenFull whenFull = WhenFull::LeaveOut);
    // Waits until every line posted before is written, or the reader is gone.
    void Flush();
    bool ReaderGone() const { return readerGone.load(); }
    // Lines left out so far because too many waited.
    uint64_t LeftOut() const;

    // The whole of `bytes` to `fd`, waiting for it as long as it takes;
    // false when the descriptor refused (errno tells why).
    static bool WriteAll(int fd, const std::string& bytes);

  private:
    void Run();
    void QueueNoteLocked();

    const int fd;
    const size_t capacity;
    mutable std::mutex lock;
    std::condition_variable queued;   // a line waits, or the writer is to end
    std::condition_variable drained;  // nothing waits and nothing is being written
    std::deque<std::string> lines;    // each with its newline
    uint64_t leftOutSinceNote = 0;
    uint64_t leftOutTotal = 0;
    bool writing = false;
    bool ending = false;
    std::atomic<bool> readerGone{false};
    std::thread writer;  // last: it starts once everything above exists
};
