#include "LineWriter.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

LineWriter::LineWriter(int fd, size_t capacity)
    : fd(fd), capacity(capacity), writer([this] { Run(); }) {}

LineWriter::~LineWriter() {
    {
        std::lock_guard guard(lock);
        ending = true;
    }
    queued.notify_all();
    writer.join();
}

void LineWriter::Post(std::string line, WhenFull whenFull) {
    {
        std::lock_guard guard(lock);
        if (readerGone.load())
            return;
        if (lines.size() >= capacity && whenFull == WhenFull::LeaveOut) {
            ++leftOutSinceNote;
            ++leftOutTotal;
            return;
        }
        QueueNoteLocked();
        line += '\n';
        lines.push_back(std::move(line));
    }
    queued.notify_one();
}

void LineWriter::QueueNoteLocked() {
    // The lines left out came after every line that waits and before this
    // one: the note goes exactly where they would have been.
    if (leftOutSinceNote == 0)
        return;
    lines.push_back("(" + std::to_string(leftOutSinceNote) +
                    " lines left out: the output was not being read)\n");
    leftOutSinceNote = 0;
}

void LineWriter::Flush() {
    std::unique_lock guard(lock);
    drained.wait(guard, [this] {
        return (lines.empty() && !writing && leftOutSinceNote == 0) || readerGone.load();
    });
}

uint64_t LineWriter::LeftOut() const {
    std::lock_guard guard(lock);
    return leftOutTotal;
}

void LineWriter::Run() {
    std::unique_lock guard(lock);
    for (;;) {
        queued.wait(guard, [this] { return !lines.empty() || leftOutSinceNote > 0 || ending; });
        if (lines.empty())
            QueueNoteLocked();  // caught up: the gap shows before anything newer
        if (lines.empty())
            break;  // ending, and everything is written
        std::string line = std::move(lines.front());
        lines.pop_front();
        writing = true;
        guard.unlock();
        const bool written = WriteAll(fd, line);
        guard.lock();
        writing = false;
        if (!written) {
            readerGone = true;
            lines.clear();
            leftOutSinceNote = 0;
        }
        if (lines.empty())
            drained.notify_all();
    }
    drained.notify_all();
}

bool LineWriter::WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (count > 0) {
            done += static_cast<size_t>(count);
        } else if (count < 0 && errno == EAGAIN) {
            // A descriptor that someone made non-blocking: wait until it
            // takes more.
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, -1);
        } else if (count < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}
