// Internal to the node tests. A program run as a child process with its
// standard output and error read back line by line; killed and reaped when
// the test lets go of it, also on failure.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nodetest {

class ChildProcess {
  public:
    // Runs argv[0] (a path) with argv, environment `environment` (whole,
    // "NAME=value" entries), in the calling thread's network namespace.
    ChildProcess(const std::vector<std::string>& argv,
                 const std::vector<std::string>& environment) {
        int outPipe[2], errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0)
            return;
        if (::pipe2(errPipe, O_CLOEXEC) != 0) {
            ::close(outPipe[0]);
            ::close(outPipe[1]);
            return;
        }
        std::vector<char*> args, env;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : environment)
            env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(outPipe[1], STDOUT_FILENO);
            ::dup2(errPipe[1], STDERR_FILENO);
            ::execve(args[0], args.data(), env.data());
            ::_exit(127);
        }
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        outFd = outPipe[0];
        errFd = errPipe[0];
    }
    ~ChildProcess() {
        if (pid > 0 && !status) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (outFd >= 0)
            ::close(outFd);
        if (errFd >= 0)
            ::close(errFd);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid > 0; }
    void Signal(int number) {
        if (pid > 0 && !status)
            ::kill(pid, number);
    }

    // Reads until a line of standard output satisfies `wanted`; returns it,
    // or nothing when the time ran out or the output ended first.
    std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& wanted,
                                           int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (nextLine < outLines.size()) {
                const std::string& line = outLines[nextLine++];
                if (wanted(line))
                    return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  until - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || !ReadSome(static_cast<int>(left)))
                return std::nullopt;
        }
    }
    std::optional<std::string> WaitForLineWith(const std::string& part, int timeoutMs) {
        return WaitForLine(
            [&](const std::string& line) { return line.find(part) != std::string::npos; },
            timeoutMs);
    }

    // Waits for the child to end, reading its output meanwhile; the exit
    // status (128 + signal when killed), or nothing when it did not end.
    std::optional<int> Wait(int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!status) {
            int raw = 0;
            const pid_t done = ::waitpid(pid, &raw, WNOHANG);
            if (done == pid) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() >= until)
                return std::nullopt;
            ReadSome(20);
        }
        while (ReadSome(50)) {
        }
        return status;
    }

    const std::vector<std::string>& OutLines() const { return outLines; }
    const std::string& ErrText() const { return errText; }
    std::string AllOutput() const {
        std::string all;
        for (const std::string& line : outLines)
            all += line + "\n";
        return all + errText;
    }

  private:
    // Waits up to timeoutMs for output; false when both streams have ended
    // or nothing came.
    bool ReadSome(int timeoutMs) {
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        if (::poll(fds, 2, timeoutMs) <= 0)
            return false;
        bool any = false;
        char buffer[4096];
        if (fds[0].revents != 0) {
            const ssize_t n = ::read(outFd, buffer, sizeof(buffer));
            if (n > 0) {
                any = true;
                outPartial.append(buffer, static_cast<size_t>(n));
                size_t end;
                while ((end = outPartial.find('\n')) != std::string::npos) {
                    outLines.push_back(outPartial.substr(0, end));
                    outPartial.erase(0, end + 1);
                }
            } else {
                fds[0].fd = -1;
            }
        }
        if (fds[1].revents != 0) {
            const ssize_t n = ::read(errFd, buffer, sizeof(buffer));
            if (n > 0) {
                any = true;
                errText.append(buffer, static_cast<size_t>(n));
            }
        }
        return any;
    }

    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    std::optional<int> status;
    std::vector<std::string> outLines;
    size_t nextLine = 0;
    std::string outPartial;
    std::string errText;
};

}  // namespace nodetest
