// A program run as a child process in a process group of its own, in the
// calling thread's network namespace, its standard output and error
// collected by reader threads. The group is killed and the child reaped when
// the object goes, also when a test fails.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace testsupport {

// The child's environment: this process's own without some variables, or
// one given whole ("NAME=value" entries).
class ChildEnvironment {
  public:
    static ChildEnvironment Inherited(std::vector<std::string> without = {}) {
        return ChildEnvironment(false, std::move(without));
    }
    static ChildEnvironment Whole(std::vector<std::string> entries) {
        return ChildEnvironment(true, std::move(entries));
    }

    std::vector<std::string> Entries() const {
        if (whole)
            return list;
        std::vector<std::string> entries;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            bool keep = true;
            for (const std::string& name : list)
                keep = keep && text.rfind(name + "=", 0) != 0;
            if (keep)
                entries.push_back(text);
        }
        return entries;
    }

  private:
    ChildEnvironment(bool whole, std::vector<std::string> list)
        : whole(whole), list(std::move(list)) {}

    bool whole;
    std::vector<std::string> list;  // the whole environment, or the names left out
};

class ChildProcess {
  public:
    // argv[0] is looked up in PATH unless it holds a slash.
    explicit ChildProcess(const std::vector<std::string>& argv,
                          const ChildEnvironment& environment = ChildEnvironment::Inherited()) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        if (::pipe2(err, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        Spawn(argv, environment.Entries(), out[1], err[1]);
        ::close(out[1]);
        ::close(err[1]);
        outReader = std::thread([this, fd = out[0]] { Read(fd, false); });
        errReader = std::thread([this, fd = err[0]] { Read(fd, true); });
    }
    ~ChildProcess() {
        if (pid > 0 && !status) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (outReader.joinable())
            outReader.join();
        if (errReader.joinable())
            errReader.join();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid > 0; }
    // Sends `number` to the child's whole process group.
    void Signal(int number) {
        if (pid > 0 && !status)
            ::kill(-pid, number);
    }

    // The exit status (128 + the signal's number for a killed child), or
    // nothing when it has not ended within `ms`. Once it has ended, what it
    // wrote is all read before this returns.
    std::optional<int> Wait(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!status && pid > 0) {
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) == pid) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            if (std::chrono::steady_clock::now() >= until)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (status) {
            // A process the child left behind may hold the pipes open.
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(1), [&] { return outEnded && errEnded; });
        }
        return status;
    }

    // True once `text` has appeared anywhere in standard output (or error).
    bool WaitForOutput(const std::string& text, int ms, bool fromStderr = false) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            return (fromStderr ? errText : outText).find(text) != std::string::npos;
        });
    }

    // The next whole line of standard output, after those already handed
    // out, that satisfies `wanted`; nothing when the time ran out or the
    // output ended first.
    std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& wanted,
                                           int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock lock(mutex);
        for (;;) {
            while (nextLine < outLines.size()) {
                const std::string& line = outLines[nextLine++];
                if (wanted(line))
                    return line;
            }
            if (outEnded)
                return std::nullopt;
            const bool more = changed.wait_until(
                lock, until, [&] { return outEnded || nextLine < outLines.size(); });
            if (!more)
                return std::nullopt;
        }
    }
    std::optional<std::string> WaitForLineWith(const std::string& part, int ms) {
        return WaitForLine(
            [&](const std::string& line) { return line.find(part) != std::string::npos; }, ms);
    }

    std::string Stdout() {
        std::lock_guard lock(mutex);
        return outText;
    }
    std::string Stderr() {
        std::lock_guard lock(mutex);
        return errText;
    }
    // Standard output's whole lines so far.
    std::vector<std::string> OutLines() {
        std::lock_guard lock(mutex);
        return outLines;
    }
    // Both streams, for failure messages.
    std::string AllOutput() {
        std::lock_guard lock(mutex);
        return outText + errText;
    }

  private:
    void Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               int outFd, int errFd) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
        // Its own group, so that a signal reaches whatever it starts, and
        // signals as a fresh program has them, whatever this process blocks.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawnattr_setpgroup(&attributes, 0);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &all);

        std::vector<char*> args, env;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : environment)
            env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        if (args[0] == nullptr ||
            posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }

    void Read(int fd, bool isStderr) {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof(buffer));
            if (got <= 0)
                break;
            std::lock_guard lock(mutex);
            if (isStderr) {
                errText.append(buffer, static_cast<size_t>(got));
            } else {
                outText.append(buffer, static_cast<size_t>(got));
                SplitLines();
            }
            changed.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(mutex);
        (isStderr ? errEnded : outEnded) = true;
        changed.notify_all();
    }
    // Moves the whole lines of standard output not yet split into outLines.
    void SplitLines() {
        size_t end;
        while ((end = outText.find('\n', lineStart)) != std::string::npos) {
            outLines.push_back(outText.substr(lineStart, end - lineStart));
            lineStart = end + 1;
        }
    }

    pid_t pid = -1;
    std::optional<int> status;
    std::mutex mutex;
    std::condition_variable changed;
    std::string outText, errText;
    std::vector<std::string> outLines;
    size_t lineStart = 0;  // where outText's unfinished line starts
    size_t nextLine = 0;   // the first line WaitForLine has not handed out
    bool outEnded = false, errEnded = false;
    std::thread outReader, errReader;
};

}  // namespace testsupport
