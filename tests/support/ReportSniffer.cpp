#include "ReportSniffer.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "NetnsPair.h"

namespace testsupport {

namespace {

constexpr int kIpHeaderBytes = 20;   // the programs send no IP options
constexpr int kIp6HeaderBytes = 40;  // nor IPv6 extension headers
constexpr int kUdpHeaderBytes = 8;
constexpr uint8_t kUdp = 17;

// The report inside an IPv4 or IPv6 datagram, whichever test it belongs to.
std::optional<DeliveryReport> ReportIn(const unsigned char* datagram, ssize_t length) {
    if (length < kIpHeaderBytes)
        return std::nullopt;
    const int version = datagram[0] >> 4;
    int headerBytes = 0;
    if (version == 4 && (datagram[0] & 0x0F) * 4 == kIpHeaderBytes && datagram[9] == kUdp)
        headerBytes = kIpHeaderBytes;
    else if (version == 6 && length >= kIp6HeaderBytes && datagram[6] == kUdp)
        headerBytes = kIp6HeaderBytes;
    else
        return std::nullopt;
    const ssize_t payloadLength = length - headerBytes - kUdpHeaderBytes;
    if (!IsDeliveryReportSize(static_cast<int>(payloadLength)))
        return std::nullopt;
    const auto* payload = reinterpret_cast<const char*>(datagram + headerBytes + kUdpHeaderBytes);
    for (const int test : {4, 6}) {
        if (auto report = DecodeDeliveryReport(payload, static_cast<int>(payloadLength), test))
            return report;
    }
    return std::nullopt;
}

// Lets only IPv4 and IPv6 UDP datagrams of a report's sizes through to the
// socket: in the tests where the node floods the driver, every other
// datagram would fill the socket's buffer and crowd out the reports.
bool KeepOnlyReportSizedUdp(int fd) {
    constexpr uint32_t kSmallest = kIpHeaderBytes + kUdpHeaderBytes + DeliveryReport::kMinSize;
    constexpr uint32_t kLargest = kIpHeaderBytes + kUdpHeaderBytes + DeliveryReport::kMaxSize;
    // IPv6's payload length leaves its own header out.
    constexpr uint32_t kSmallest6 = kUdpHeaderBytes + DeliveryReport::kMinSize;
    constexpr uint32_t kLargest6 = kUdpHeaderBytes + DeliveryReport::kMaxSize;
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),  // version
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xF0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x60, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x40, 0, 11),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 2),  // IPv4: total length
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kSmallest, 0, 9),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, kLargest, 8, 0),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),  // protocol
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kUdp, 5, 6),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 4),  // IPv6: payload length
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kSmallest6, 0, 4),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, kLargest6, 3, 0),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),  // next header
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kUdp, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program)) == 0;
}

}  // namespace

ReportSniffer::ReportSniffer(const std::string& ns, const std::string& interface) {
    {
        EnterNamespace inside(ns);
        if (!inside.Ok())
            return;
        // Cooked packets start at the IP header, whatever the link; only
        // what the interface receives, as a socket of one protocol sees.
        fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd < 0)
            return;
        sockaddr_ll where{};
        where.sll_family = AF_PACKET;
        where.sll_protocol = htons(ETH_P_ALL);
        where.sll_ifindex = static_cast<int>(::if_nametoindex(interface.c_str()));
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
        if (where.sll_ifindex == 0 || !KeepOnlyReportSizedUdp(fd) ||
            ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof(on)) != 0 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof(where)) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
    }
    watcher = std::thread([this] { Watch(); });
}

ReportSniffer::~ReportSniffer() {
    Stop();
    if (fd >= 0)
        ::close(fd);
}

void ReportSniffer::Stop() {
    stopping = true;
    if (watcher.joinable())
        watcher.join();
}

std::vector<ReportSniffer::Seen> ReportSniffer::Reports() const {
    std::lock_guard hold(lock);
    return seen;
}

void ReportSniffer::Watch() {
    unsigned char buffer[2048];
    alignas(cmsghdr) char control[128];
    while (!stopping) {
        // A short poll keeps Stop prompt without waking the thread from outside.
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 20) != 1)
            continue;
        iovec part{buffer, sizeof(buffer)};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t length = ::recvmsg(fd, &message, 0);
        const auto report = ReportIn(buffer, length);
        if (!report)
            continue;
        std::lock_guard hold(lock);
        seen.push_back({ArrivalOf(message), *report});
    }
}

ReportSniffer::Clock::time_point ReportSniffer::ArrivalOf(msghdr& message) {
    // The kernel's receive time holds also when this thread ran late; it is
    // on the wall clock, so it is carried over by its distance from now.
    const auto steadyNow = Clock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
            continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
        const auto received = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
        const auto age = std::chrono::system_clock::now() - received;
        return steadyNow - std::chrono::duration_cast<Clock::duration>(age);
    }
    return steadyNow;
}

}  // namespace testsupport
