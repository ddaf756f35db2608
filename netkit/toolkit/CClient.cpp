#include "CClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "ReceiveBuffer.h"
#include "SocketAddress.h"

namespace {
// A stalled peer must not hold a sender (the load generator, the window
// thread) for longer than this in one send.
constexpr int kSendTimeoutMs = 200;
}  // namespace

CClient::~CClient() {
    Stop();
    WorkerThread::Stop(false);
}

bool CClient::Start(const std::string& address, uint16_t port, const std::string& localAddress) {
    Stop();
    // The node's address decides the family; a local address of the other
    // family then fails to bind, with its error.
    auto connection =
        std::make_unique<Socket>(::socket(FamilyOf(address), SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Control messages are one to three bytes: they must not wait behind Nagle.
    connection->SetOption(IPPROTO_TCP, TCP_NODELAY, 1);
    if (!localAddress.empty() && !connection->Bind(localAddress, 0)) {
        socket.Reset(std::move(connection));
        return false;
    }
    connection->SetSendTimeout(connectTimeoutMs);
    if (!connection->Connect(address, port)) {
        socket.Reset(std::move(connection));
        return false;
    }
    // On Linux SO_SNDTIMEO also bounds connect, hence two values.
    connection->SetSendTimeout(kSendTimeoutMs);
    // A node whose host vanished ends the connection instead of leaving a
    // series to run against nobody.
    connection->WatchPeer();
    socket.Reset(std::move(connection));
    WorkerThread::Start();
    return true;
}

void CClient::Stop() {
    socket.Release();
    // Also joins a receive thread that ended the connection itself, so that
    // no thread of this client outlives the call (unless called on it).
    WorkerThread::Stop(true);
}

int CClient::Send(const void* data, int length) {
    return socket.Use([&](Socket& s) { return s.Send(data, length); }, -1);
}

int CClient::PendingSendBytes() {
    return socket.Use([](Socket& s) { return s.PendingSendBytes(); }, -1);
}

int CClient::SendText(const char* text) {
    return Send(text, static_cast<int>(std::strlen(text)));
}

std::string CClient::GetError() const {
    return socket.ErrorText();
}

uint32_t CClient::Run() {
    ReceiveBuffer buffer(kBufferSize);
    int endError = 0;
    for (;;) {
        const int received = socket.Use(
            [&](Socket& s) {
                const int result = buffer.Receive(s);
                endError = result < 0 ? errno : 0;
                return result;
            },
            -1);
        if (received <= 0)
            break;
        if (callback != nullptr)
            callback(buffer.Data(), received);
    }
    // Stop() takes the socket out of the holder before it shuts it down, so
    // a socket still held means that the peer (or the network) ended it.
    if (endCallback != nullptr && socket.Holds()) {
        StreamEnd how = StreamEnd::Silent;
        if (endError == 0)
            how = StreamEnd::Closed;
        else if (endError == ECONNRESET || endError == EPIPE)
            how = StreamEnd::Reset;
        endCallback(how);
    }
    // The end of the connection (or Stop from another thread, which already
    // released the socket): release it here, on the receive thread itself.
    // Marked ended first: whoever sees the socket gone also sees the worker
    // done.
    running.store(false, std::memory_order_release);
    socket.Release();
    return 0;
}
