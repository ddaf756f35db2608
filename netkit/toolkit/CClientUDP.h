// Public. UDP endpoint: bound socket, receive thread, send-to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "SocketHolder.h"
#include "WorkerThread.h"

// data: the 2048-byte receive buffer, reused without clearing; the
// datagram's first bytes (at most 2048 of them) come first. A callable, so
// that it can carry its owner along.
using DatagramReceiveCallback =
    std::function<void(const char* data, int length, std::string fromAddress, uint16_t fromPort)>;
// The same with the kernel's stamp of the datagram's arrival at the host
// (CLOCK_REALTIME ns; 0 when it came without one): how long it then waited
// for this program, on a busy host milliseconds, can be told.
using StampedDatagramCallback = std::function<void(
    const char* data, int length, std::string fromAddress, uint16_t fromPort, int64_t arrivedAtNs)>;

class CClientUDP : public WorkerThread {
  public:
    static constexpr int kBufferSize = 2048;

    explicit CClientUDP(DatagramReceiveCallback callback = nullptr)
        : callback(std::move(callback)) {}
    // Asks the kernel to stamp each datagram's arrival (SO_TIMESTAMPNS).
    explicit CClientUDP(StampedDatagramCallback callback) : stampedCallback(std::move(callback)) {}
    ~CClientUDP() override;

    // Binds to `address` (every IPv4 address when empty; "::" every address
    // of both families) and `port`, and starts receiving. An IPv6 address
    // makes an IPv6 endpoint, which sends to IPv6 addresses (and to IPv4
    // ones in their mapped form); the callbacks give each sender's address as
    // PeerText does: dotted for IPv4 and mapped IPv4 senders.
    bool Start(const std::string& address, uint16_t port);
    // After Start: serves the other family too, by a second socket bound to
    // `address` (of the other family than Start's) at Start's port, with the
    // same callbacks on a thread of its own. From then on SendTo and
    // SendBatchTo go out through the socket of the destination's family,
    // each from its own bound address. Stop ends both.
    bool StartOtherFamily(const std::string& address);
    void Stop();
    int SendTo(const void* data, int length, const std::string& address, uint16_t port);
    int SendTextTo(const char* text, const std::string& address, uint16_t port);
    // Sends `count` datagrams of `length` bytes each, all from `data`, with
    // as few system calls as possible; returns how many were sent or -1.
    int SendBatchTo(const void* data, int length, int count, const std::string& address,
                    uint16_t port);
    std::string GetError() const;
    bool IsStarted() const { return socket.Holds(); }

  protected:
    uint32_t Run() override;

  private:
    DatagramReceiveCallback callback = nullptr;
    StampedDatagramCallback stampedCallback = nullptr;
    SocketHolder socket;
    int family = 0;
    uint16_t boundPort = 0;
    std::unique_ptr<CClientUDP> otherFamily;
    // The endpoint that sends to `address`: the other family's where it
    // serves that address's family.
    CClientUDP* EndpointFor(const std::string& address);
    char buffer[kBufferSize] = {};
};
