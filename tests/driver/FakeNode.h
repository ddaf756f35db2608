// Internal to the driver tests. Plays the node's side of the connection on
// loopback: accepts the driver, reads what it sends, answers as told.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace drivertest {

class FakeNode {
  public:
    // Listens on loopback at a free port, or at the given address and port
    // (inside a test namespace).
    explicit FakeNode(const char* host = "127.0.0.1", uint16_t wantedPort = 0) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(wantedPort);
        ::inet_pton(AF_INET, host, &address.sin_addr);
        socklen_t size = sizeof(address);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(listener, 4) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return;
        }
        port = ntohs(address.sin_port);
        reader = std::thread([this] { Run(); });
    }
    ~FakeNode() {
        done = true;
        ::shutdown(listener, SHUT_RDWR);
        if (reader.joinable())
            reader.join();
        if (connection >= 0)
            ::close(connection);
        ::close(listener);
    }
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;

    uint16_t Port() const { return port; }

    // Blocks of at most three bytes: what the node reads as messages.
    std::vector<std::vector<uint8_t>> Messages() {
        std::lock_guard lock(mutex);
        return messages;
    }
    bool WaitForMessages(size_t count, int ms = 3000) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms),
                                [&] { return messages.size() >= count; });
    }
    // The driver's connection has been accepted (the node can answer it).
    bool WaitForConnection(int ms = 3000) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms),
                                [&] { return connection >= 0; });
    }
    bool WaitForClose(int ms = 3000) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return closed; });
    }
    uint64_t LoadBytes() {
        std::lock_guard lock(mutex);
        return loadBytes;
    }
    void Send(uint8_t byte) {
        int fd = -1;
        {
            std::lock_guard lock(mutex);
            fd = connection;
        }
        if (fd >= 0)
            ::send(fd, &byte, 1, MSG_NOSIGNAL);
    }

    // Writes `bytes` in one send.
    void Send(const std::vector<uint8_t>& bytes) {
        std::lock_guard lock(mutex);
        if (connection >= 0)
            ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // Writes `bytes` in one send, so that they reach the driver as one
    // block, and ends the connection right behind them: with an orderly
    // close, or with a reset (as a node does that closes with load of the
    // driver's unread).
    void SendAndEnd(const std::vector<uint8_t>& bytes, bool reset) {
        std::lock_guard lock(mutex);
        if (connection < 0)
            return;
        ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (reset) {
            // The reader closes the descriptor, with no lingering, once its
            // receive ends: no other thread may use a closed number.
            const linger abort{1, 0};
            ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
            resetAtEnd = true;
            ::shutdown(connection, SHUT_RD);
        } else {
            ::shutdown(connection, SHUT_RDWR);
        }
    }

    // Ends the connection as a node that dies does: no StopMessage.
    void CloseConnection() {
        std::lock_guard lock(mutex);
        if (connection >= 0)
            ::shutdown(connection, SHUT_RDWR);
    }

  private:
    void Run() {
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0)
            return;
        {
            std::lock_guard lock(mutex);
            connection = accepted;
            changed.notify_all();
        }
        std::vector<uint8_t> buffer(2048);
        while (!done) {
            pollfd ready{accepted, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t got = ::recv(accepted, buffer.data(), buffer.size(), 0);
            std::lock_guard lock(mutex);
            if (got <= 0) {
                if (resetAtEnd) {
                    ::close(connection);
                    connection = -1;
                }
                closed = true;
                changed.notify_all();
                return;
            }
            if (got <= 3) {
                messages.emplace_back(buffer.begin(), buffer.begin() + got);
            } else {
                loadBytes += static_cast<uint64_t>(got);
            }
            changed.notify_all();
        }
    }

    int listener = -1;
    int connection = -1;
    uint16_t port = 0;
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> messages;
    uint64_t loadBytes = 0;
    bool closed = false;
    bool resetAtEnd = false;
    std::thread reader;
};

}  // namespace drivertest
