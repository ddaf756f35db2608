// Internal to the driver tests. Runs a program as a child process with its
// own process group, collects its standard output and error, and ends it
// (SIGKILL to the group) when the object goes, also when a test fails.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace drivertest {

class ChildProcess {
  public:
    // `unset`: environment variables the child does not get.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& unset = {}) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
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

        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            bool keep = true;
            for (const std::string& name : unset)
                keep = keep && text.rfind(name + "=", 0) != 0;
            if (keep)
                environment.push_back(text);
        }
        std::vector<char*> args, env;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : environment)
            env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        if (posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), env.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(out[1]);
        ::close(err[1]);
        outReader = std::thread([this, fd = out[0]] { Read(fd, stdoutText); });
        errReader = std::thread([this, fd = err[0]] { Read(fd, stderrText); });
    }
    ~ChildProcess() {
        if (pid > 0 && !exited) {
            ::kill(-pid, SIGKILL);
            Wait(10000);
        }
        if (outReader.joinable())
            outReader.join();
        if (errReader.joinable())
            errReader.join();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid > 0; }
    void Signal(int number) {
        if (pid > 0 && !exited)
            ::kill(-pid, number);
    }
    // The exit status, 128 + the signal's number for a killed child, or -1
    // when it has not ended within `ms`.
    int Wait(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!exited) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                exited = true;
                exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= until)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return exitStatus;
    }
    bool WaitForOutput(const std::string& text, int ms, bool fromStderr = false) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            return (fromStderr ? stderrText : stdoutText).find(text) != std::string::npos;
        });
    }
    std::string Stdout() {
        std::lock_guard lock(mutex);
        return stdoutText;
    }
    std::string Stderr() {
        std::lock_guard lock(mutex);
        return stderrText;
    }

  private:
    void Read(int fd, std::string& into) {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof(buffer));
            if (got <= 0)
                break;
            std::lock_guard lock(mutex);
            into.append(buffer, static_cast<size_t>(got));
            changed.notify_all();
        }
        ::close(fd);
    }

    pid_t pid = -1;
    bool exited = false;
    int exitStatus = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::string stdoutText, stderrText;
    std::thread outReader, errReader;
};

}  // namespace drivertest
