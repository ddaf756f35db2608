// Public. Shares one owned Socket between a receive thread and senders, and
// releases it exactly once without closing a descriptor that a call on
// another thread may still use.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "Socket.h"

// Users run short or blocking calls through Use(); Release() takes the
// socket away (later users find none), shuts it down so that blocked users
// return, waits until no user is inside a call and only then closes it.
// Release() must not be called from inside a Use() callback on the same
// holder (it would wait for itself).
class SocketHolder {
  public:
    SocketHolder() = default;
    ~SocketHolder() { Release(); }
    SocketHolder(const SocketHolder&) = delete;
    SocketHolder& operator=(const SocketHolder&) = delete;

    // Holds `socket`, replacing (and releasing) any socket held before.
    void Reset(std::unique_ptr<Socket> socket);
    // Runs fn(Socket&) with the socket held for the call; returns fallback
    // when no socket is held.
    template <typename Fn, typename R>
    R Use(Fn&& fn, R fallback);
    // Closes and destroys the held socket; false when none was held.
    bool Release();

    bool Holds() const;
    // Holds a socket whose Connect or Listen succeeded (a socket kept only
    // for its error text after a failed start does not count).
    bool HoldsOpen() const;
    std::string ErrorText() const;  // errorText of the held socket, or ""

  private:
    mutable std::mutex mutex;
    std::condition_variable idle;
    std::unique_ptr<Socket> socket;
    int users = 0;
};

template <typename Fn, typename R>
R SocketHolder::Use(Fn&& fn, R fallback) {
    Socket* held = nullptr;
    {
        std::lock_guard lock(mutex);
        if (!socket)
            return fallback;
        held = socket.get();
        ++users;
    }
    R result = fn(*held);
    {
        std::lock_guard lock(mutex);
        if (--users == 0)
            idle.notify_all();
    }
    return result;
}
