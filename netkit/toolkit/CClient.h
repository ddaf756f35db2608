// Public. TCP client endpoint: connects, receives on its own thread, sends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "SocketHolder.h"
#include "WorkerThread.h"

// data: the receive buffer of kBufferSize bytes, received bytes first, the
// rest zero.
using StreamReceiveCallback = std::function<void(const char* data, int length)>;

// How the other side ended a connection.
enum class StreamEnd {
    Closed,  // an orderly close
    Reset,   // a reset (a peer that closed with bytes of ours unread)
    Silent,  // the peer stopped answering (see Socket::WatchPeer), or another error
};
// Called on the receive thread once the peer has ended the connection,
// after the receive callback of everything that came before the end, and
// while IsConnected() still holds: whoever reads IsConnected() sees the end
// only after this callback has acted on it. Not called after Stop().
using StreamEndCallback = std::function<void(StreamEnd how)>;

class CClient : public WorkerThread {
  public:
    // Receive blocks of up to this many bytes (see ReceiveBuffer).
    static constexpr int kBufferSize = 128 * 1024;

    explicit CClient(StreamReceiveCallback callback = nullptr,
                     StreamEndCallback endCallback = nullptr)
        : callback(std::move(callback)), endCallback(std::move(endCallback)) {}
    ~CClient() override;

    // Connects to an IPv4 address (dotted) or an IPv6 one (2001:db8::1, a
    // link-local one with its zone, fe80::1%eth0). A non-empty localAddress
    // binds the socket to that local address first, so that the connection
    // leaves from the interface the caller measures on; it must be of the
    // same family (an IPv4 one with an IPv6 address: its mapped form).
    bool Start(const std::string& address, uint16_t port, const std::string& localAddress = "");
    void Stop();
    int Send(const void* data, int length);
    int SendText(const char* text);
    // Bytes written and not yet acknowledged by the peer; -1 without a
    // connection.
    int PendingSendBytes();
    std::string GetError() const;
    // False also after a failed Start, whose socket is kept for GetError().
    // How long Start waits for a node that does not answer (10 s by default).
    void SetConnectTimeout(int milliseconds) { connectTimeoutMs = milliseconds; }
    int GetConnectTimeout() const { return connectTimeoutMs; }
    bool IsConnected() const { return socket.HoldsOpen(); }

  protected:
    uint32_t Run() override;

  private:
    StreamReceiveCallback callback;
    StreamEndCallback endCallback;
    // A node that does not answer at all must not hold the caller (the
    // driver's window thread) for the two minutes of the kernel's SYN retries.
    int connectTimeoutMs = 10000;
    SocketHolder socket;
};
