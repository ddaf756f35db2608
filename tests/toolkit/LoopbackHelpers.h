// Small helpers shared by the toolkit's loopback tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "toolkit/Socket.h"

namespace loopback {

// A port that nothing on 127.0.0.1 uses right now (the kernel's pick for a
// throw-away socket of that type).
inline uint16_t FreePort(int type = SOCK_STREAM) {
    Socket probe(::socket(AF_INET, type, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(probe.handle, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
        return 0;
    socklen_t length = sizeof(local);
    ::getsockname(probe.handle, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

inline std::string BoundAddress(int handle, uint16_t* port = nullptr) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return "";
    if (port != nullptr)
        *port = ntohs(local.sin_port);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
    return text;
}

// Polls `condition` until it holds or the deadline passes; the result is
// the condition's last value. Only for waiting on other threads, never for
// measuring time.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A plain TCP listener on 127.0.0.1 with one accepted peer.
class StreamPeer {
  public:
    StreamPeer() : listener(::socket(AF_INET, SOCK_STREAM, 0)) {
        port = FreePort();
        listener.Listen("127.0.0.1", port);
    }
    bool AcceptOne() {
        if (!listener.Accept())
            return false;
        peer = std::make_unique<Socket>(listener.acceptedHandle);
        return true;
    }
    uint16_t port = 0;
    Socket listener;
    std::unique_ptr<Socket> peer;
};

// Collects what callbacks deliver on other threads.
struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::string bytes;
    int calls = 0;

    void Add(const char* data, int length) {
        {
            std::lock_guard lock(mutex);
            bytes.append(data, static_cast<size_t>(length));
            ++calls;
        }
        arrived.notify_all();
    }
    bool WaitForBytes(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] { return bytes.size() >= count; });
    }
    std::string Bytes() {
        std::lock_guard lock(mutex);
        return bytes;
    }
    void Clear() {
        std::lock_guard lock(mutex);
        bytes.clear();
        calls = 0;
    }
};

}  // namespace loopback
