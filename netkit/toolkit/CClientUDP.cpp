#include "CClientUDP.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "DatagramBatch.h"
#include "SocketAddress.h"

namespace {
constexpr int kSendTimeoutMs = 200;
// sendmmsg takes at most this many messages per call here; larger batches
// are split so that one call never holds the socket for long.
constexpr int kBatchChunk = 64;
// Short enough that the default receive buffer does not fill meanwhile at
// full rate on a fast link (some 30 datagrams of 1000 bytes per 100 us at
// 2.5 Gbit/s).
constexpr auto kDrainedPause = std::chrono::microseconds(100);

// Errors that one datagram or one ICMP report leaves behind; the socket
// itself stays usable, so receiving goes on.
bool IsPassingReceiveError(int err) {
    switch (err) {
        case EINTR:
        case EAGAIN:
        case ECONNREFUSED:
        case ECONNRESET:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
        case EMSGSIZE:
        case ENOMEM:
        case ENOBUFS:
        case ETIMEDOUT:
        case EPROTO:
            return true;
        default:
            return false;
    }
}
}  // namespace

CClientUDP::~CClientUDP() {
    Stop();
    WorkerThread::Stop(false);
}

bool CClientUDP::Start(const std::string& address, uint16_t port) {
    Stop();
    // An IPv6 address makes an IPv6 endpoint; the empty text is every IPv4
    // address, as it has always been.
    auto endpoint =
        std::make_unique<Socket>(::socket(FamilyOf(address), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The listen step is refused for a datagram socket and leaves its text;
    // only the bind decides.
    if (!endpoint->Listen(address, port)) {
        socket.Reset(std::move(endpoint));
        return false;
    }
    endpoint->SetSendTimeout(kSendTimeoutMs);
    // Without the stamps the callback is told 0 and the datagrams still come.
    if (stampedCallback != nullptr)
        endpoint->SetOption(SOL_SOCKET, SO_TIMESTAMPNS, 1);
    socket.Reset(std::move(endpoint));
    family = FamilyOf(address);
    boundPort = port;
    WorkerThread::Start();
    return true;
}

bool CClientUDP::StartOtherFamily(const std::string& address) {
    if (!IsStarted() || FamilyOf(address) == family)
        return false;
    if (!otherFamily) {
        otherFamily = stampedCallback != nullptr ? std::make_unique<CClientUDP>(stampedCallback)
                                                 : std::make_unique<CClientUDP>(callback);
    }
    return otherFamily->Start(address, boundPort);
}

void CClientUDP::Stop() {
    if (otherFamily)
        otherFamily->Stop();
    socket.Release();
    WorkerThread::Stop(true);
}

CClientUDP* CClientUDP::EndpointFor(const std::string& address) {
    if (otherFamily && otherFamily->IsStarted() && FamilyOf(address) != family)
        return otherFamily.get();
    return this;
}

int CClientUDP::SendTo(const void* data, int length, const std::string& address, uint16_t port) {
    if (CClientUDP* other = EndpointFor(address); other != this)
        return other->SendTo(data, length, address, port);
    return socket.Use([&](Socket& s) { return s.SendTo(data, length, address, port); }, -1);
}

int CClientUDP::SendTextTo(const char* text, const std::string& address, uint16_t port) {
    return SendTo(text, static_cast<int>(std::strlen(text)), address, port);
}

int CClientUDP::SendBatchTo(const void* data, int length, int count, const std::string& address,
                            uint16_t port) {
    if (count <= 0 || length < 0)
        return 0;
    if (CClientUDP* other = EndpointFor(address); other != this)
        return other->SendBatchTo(data, length, count, address, port);
    iovec payload{const_cast<void*>(data), static_cast<size_t>(length)};
    return socket.Use(
        [&](Socket& s) {
            sockaddr_storage target{};
            socklen_t targetLength = 0;
            if (!MakeSocketAddress(address, port, FamilyOfSocket(s.handle), false, &target,
                                   &targetLength))
                return -1;
            mmsghdr messages[kBatchChunk];
            std::memset(messages, 0, sizeof(messages));
            for (mmsghdr& message : messages) {
                message.msg_hdr.msg_name = &target;
                message.msg_hdr.msg_namelen = targetLength;
                message.msg_hdr.msg_iov = &payload;
                message.msg_hdr.msg_iovlen = 1;
            }
            int sent = 0;
            while (sent < count) {
                const int chunk = std::min(count - sent, kBatchChunk);
                const int result =
                    ::sendmmsg(s.handle, messages, static_cast<unsigned>(chunk), MSG_NOSIGNAL);
                if (result < 0 && errno == EINTR)
                    continue;
                if (result <= 0)
                    return sent > 0 ? sent : -1;
                sent += result;
                if (result < chunk)
                    break;  // buffer full or timed out: report what went
            }
            return sent;
        },
        -1);
}

std::string CClientUDP::GetError() const {
    return socket.ErrorText();
}

namespace {

// The sender's text (PeerText), formatted again only when the sender
// changes: a test's datagrams all come from one peer.
class SenderText {
  public:
    const std::string& Of(const sockaddr_storage& address, socklen_t length) {
        if (!valid || !SameHost(address, last)) {
            text = PeerText(address, length);
            last = address;
            valid = true;
        }
        return text;
    }

  private:
    bool valid = false;
    sockaddr_storage last{};
    std::string text;
};

}  // namespace

uint32_t CClientUDP::Run() {
    constexpr int kNoSocket = -2;
    DatagramBatch batch(kBufferSize, stampedCallback != nullptr);
    SenderText sender;
    for (;;) {
        int err = 0;
        const int count = socket.Use(
            [&](Socket& s) {
                // Linux truncates a longer datagram to the slot: its first
                // 2048 bytes are delivered, and receiving goes on.
                const int result = batch.Receive(s.handle);
                if (result < 0)
                    err = errno;
                return result;
            },
            kNoSocket);
        if (count == kNoSocket)
            break;  // released by Stop
        if (count < 0) {
            if (IsPassingReceiveError(err))
                continue;
            break;  // the socket itself is unusable
        }
        // No datagram (the wake-up of Stop's shutdown, after which the next
        // pass finds no socket), or empty datagrams among them: skipped.
        for (int i = 0; i < count && running.load(std::memory_order_acquire); ++i) {
            const int length = batch.Length(i);
            if (length <= 0 || (callback == nullptr && stampedCallback == nullptr))
                continue;
            // One buffer for every callback, as with one receive per
            // datagram: bytes past a short datagram are left from earlier
            // ones.
            std::memcpy(buffer, batch.Data(i), static_cast<size_t>(length));
            const sockaddr_storage& from = batch.From(i);
            const std::string& fromAddress = sender.Of(from, batch.FromLength(i));
            if (stampedCallback != nullptr)
                stampedCallback(buffer, length, fromAddress, PeerPort(from), batch.ArrivalNs(i));
            else
                callback(buffer, length, fromAddress, PeerPort(from));
        }
        // The queue is drained. Waiting for the next datagram at once would
        // have each one wake this thread, and at full rate those wake-ups
        // cost the sender (which pays them inline) more than the datagrams
        // themselves; after a short pause the next call takes many at once.
        if (count > 0 && count < DatagramBatch::kSlots)
            std::this_thread::sleep_for(kDrainedPause);
    }
    // Marked ended first: whoever sees the socket gone also sees the worker
    // done.
    running.store(false, std::memory_order_release);
    socket.Release();
    return 0;
}
