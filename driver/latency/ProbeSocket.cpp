#include "ProbeSocket.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "toolkit/SocketAddress.h"

namespace {

int64_t RealtimeNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int64_t Nanoseconds(const timespec& stamp) {
    return static_cast<int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
}

// The software stamp of an SCM_TIMESTAMPING control message; 0 when there
// is none.
int64_t SoftwareStamp(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPING) {
            scm_timestamping stamps;
            std::memcpy(&stamps, CMSG_DATA(c), sizeof stamps);
            return Nanoseconds(stamps.ts[0]);
        }
    }
    return 0;
}

// The error queue's note that comes with a stamp: which send, which stamp.
const sock_extended_err* TimestampNote(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        // An IPv6 socket's notes come at SOL_IPV6 (also for a probe to a
        // mapped IPv4 address), an IPv4 socket's at SOL_IP.
        const bool ipv4Note = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
        const bool ipv6Note = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
        if (!ipv4Note && !ipv6Note)
            continue;
        const auto* note = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
        if (note->ee_errno == ENOMSG && note->ee_origin == SO_EE_ORIGIN_TIMESTAMPING)
            return note;
    }
    return nullptr;
}

}  // namespace

bool ProbeSocket::Open(const std::string& localAddress) {
    Close();
    socket.handle = ::socket(FamilyOf(localAddress), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket.handle == Socket::kNoHandle)
        return false;
    if (!socket.Bind(localAddress, 0)) {
        Close();
        return false;
    }
    constexpr int kStamps = SOF_TIMESTAMPING_TX_SCHED | SOF_TIMESTAMPING_RX_SOFTWARE |
                            SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_ID |
                            SOF_TIMESTAMPING_OPT_TSONLY;
    stamped = socket.SetOption(SOL_SOCKET, SO_TIMESTAMPING, kStamps);
    nextKey = 0;
    sent.fill(Sent{});
    return true;
}

void ProbeSocket::Close() {
    socket.Close();
    stamped = false;
}

bool ProbeSocket::Send(const LatencyDatagram& probe, const std::string& address, uint16_t port) {
    if (!IsOpen())
        return false;
    const int64_t fromNs = RealtimeNs();
    const int result = socket.SendTo(probe.data(), static_cast<int>(probe.size()), address, port);
    const int64_t untilNs = RealtimeNs();
    if (result != static_cast<int>(probe.size()))
        return false;
    const auto decoded =
        DecodeLatencyProbe(reinterpret_cast<const char*>(probe.data()), LatencyProbe::kSize);
    if (stamped && decoded) {
        // The kernel numbers the sends of a socket with OPT_ID from 0.
        const uint32_t key = nextKey++;
        sent[key % kAwaited] = Sent{true, key, decoded->sequence, fromNs, untilNs};
    }
    return true;
}

void ProbeSocket::Drain(const QueuedHandler& onQueued, const DatagramHandler& onDatagram) {
    if (!IsOpen())
        return;
    if (stamped)
        DrainStamps(onQueued);
    DrainDatagrams(onDatagram);
}

const ProbeSocket::Sent* ProbeSocket::Match(uint32_t key, int64_t atNs) const {
    const auto within = [atNs](const Sent& s) {
        return s.waiting && atNs >= s.fromNs && atNs <= s.untilNs;
    };
    const Sent& numbered = sent[key % kAwaited];
    if (numbered.key == key && within(numbered))
        return &numbered;
    // A send the kernel numbered but refused (or the other way round) shifts
    // the numbering; the send calls' spans do not overlap.
    for (const Sent& s : sent) {
        if (within(s))
            return &s;
    }
    return nullptr;
}

void ProbeSocket::DrainStamps(const QueuedHandler& onQueued) {
    alignas(cmsghdr) char control[256];
    for (;;) {
        msghdr message{};
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(socket.handle, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            return;
        const sock_extended_err* note = TimestampNote(message);
        const int64_t atNs = SoftwareStamp(message);
        if (note == nullptr || note->ee_info != SCM_TSTAMP_SCHED || atNs == 0)
            continue;
        if (const Sent* probe = Match(note->ee_data, atNs)) {
            onQueued(probe->sequence, atNs);
            sent[static_cast<size_t>(probe - sent.data())].waiting = false;
        }
    }
}

void ProbeSocket::DrainDatagrams(const DatagramHandler& onDatagram) {
    alignas(cmsghdr) char control[256];
    char data[LatencyProbe::kSize + 1];
    for (;;) {
        sockaddr_storage from{};
        iovec buffer{data, sizeof data};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &buffer;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t length = ::recvmsg(socket.handle, &message, MSG_DONTWAIT);
        if (length < 0)
            return;
        // A longer datagram is cut to one byte more than an echo: no echo.
        onDatagram(data, static_cast<int>(length), PeerText(from, message.msg_namelen),
                   PeerPort(from), SoftwareStamp(message));
    }
}
