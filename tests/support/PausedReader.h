// A named pipe filled to the brim whose reader reads nothing until asked: a
// program that writes to it blocks, as on a terminal paused with Ctrl-S or a
// pipe into a program that stopped reading. Removed with its directory when
// the object goes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

class PausedReader {
  public:
    PausedReader() {
        char name[] = "/tmp/paused-reader-XXXXXX";
        if (::mkdtemp(name) == nullptr)
            return;
        dir = name;
        if (::mkfifo(FifoPath().c_str(), 0600) != 0)
            return;
        // The read end first: opening the write end without a reader fails.
        readEnd = ::open(FifoPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int fill = ::open(FifoPath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (readEnd < 0 || fill < 0) {
            if (fill >= 0)
                ::close(fill);
            return;
        }
        ::fcntl(fill, F_SETPIPE_SZ, 4096);
        const std::string chunk(512, '.');
        ssize_t count;
        while ((count = ::write(fill, chunk.data(), chunk.size())) > 0)
            filler += static_cast<size_t>(count);
        ::close(fill);
    }
    ~PausedReader() {
        if (readEnd >= 0)
            ::close(readEnd);
        if (!dir.empty()) {
            ::unlink(FifoPath().c_str());
            ::rmdir(dir.c_str());
        }
    }
    PausedReader(const PausedReader&) = delete;
    PausedReader& operator=(const PausedReader&) = delete;

    bool Ok() const { return readEnd >= 0 && filler > 0; }

    // `argv` run with its standard output on the paused pipe.
    std::vector<std::string> Wrap(const std::vector<std::string>& argv) const {
        std::vector<std::string> wrapped{"bash", "-c", "exec \"$@\" >\"$0\"", FifoPath()};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        return wrapped;
    }

    // Reads on until every writer has closed the pipe, or `ms` passed; what
    // was written after the filler. Call once the writer has opened it.
    std::string ReadToEnd(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::string text;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd readable{readEnd, POLLIN, 0};
            if (::poll(&readable, 1, 50) <= 0)
                continue;
            const ssize_t count = ::read(readEnd, buffer, sizeof(buffer));
            if (count == 0)
                break;
            if (count > 0)
                text.append(buffer, static_cast<size_t>(count));
        }
        return text.size() > filler ? text.substr(filler) : std::string();
    }

  private:
    std::string FifoPath() const { return dir + "/stdout"; }

    std::string dir;
    int readEnd = -1;
    size_t filler = 0;
};

}  // namespace testsupport
