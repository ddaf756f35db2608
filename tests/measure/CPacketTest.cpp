#include "measure/CPacket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../protocol/TestPeers.h"
#include "Ipv6Link.h"
#include "MeteredTransfer.h"
#include "NetnsPair.h"
#include "measure/HeaderDecoding.h"
#include "measure/TrafficMeter.h"
#include "toolkit/Socket.h"

namespace {

using namespace std::chrono_literals;
using peers::Fd;
using testsupport::EnterNamespace;
using testsupport::NetnsPair;

struct Seen {
    std::string source;
    std::string destination;
    int protocol;
    int sourcePort;
    int destinationPort;
    int length;
    int totalLengthField;
};

// The capture callback is a plain function: what it sees goes here.
class SeenList {
  public:
    void Add(const Seen& seen) {
        std::lock_guard<std::mutex> hold(lock);
        list.push_back(seen);
    }
    std::vector<Seen> Take() {
        std::lock_guard<std::mutex> hold(lock);
        return list;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(lock);
        list.clear();
    }

  private:
    std::mutex lock;
    std::vector<Seen> list;
};

SeenList seenList;
std::atomic<int> failedReceives{0};

void OnCaptureRecord(const char* data, int length) {
    if (length <= 0) {
        ++failedReceives;
        return;
    }
    const IpHeaderInfo ip = DecodeIpHeader(data);
    const UdpHeaderInfo ports = DecodeUdpHeader(data + 20);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    seenList.Add({ip.sourceAddress, ip.destinationAddress, ip.protocol, ports.sourcePort,
                  ports.destinationPort, length, bytes[2] * 256 + bytes[3]});
}

Fd BoundSocket(int type, const char* address, uint16_t port) {
    Fd socketFd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const int one = 1;
    setsockopt(socketFd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in endpoint = peers::MakeAddress(address, port);
    EXPECT_EQ(bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint),
              0)
        << address << ":" << port << ": " << strerror(errno);
    return socketFd;
}

void SendDatagram(const Fd& from, const char* address, uint16_t port, size_t payload) {
    const std::vector<char> data(payload, 'x');
    const sockaddr_in to = peers::MakeAddress(address, port);
    ASSERT_EQ(sendto(from.Get(), data.data(), data.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload))
        << strerror(errno);
}

std::vector<Seen> UdpBetween(const std::vector<Seen>& seen, uint16_t portA, uint16_t portB) {
    std::vector<Seen> matching;
    for (const Seen& s : seen) {
        if (s.protocol == 17 && ((s.sourcePort == portA && s.destinationPort == portB) ||
                                 (s.sourcePort == portB && s.destinationPort == portA))) {
            matching.push_back(s);
        }
    }
    return matching;
}

// Waits until `done` holds, then a little longer so that late duplicates
// (the kernel hands blocks over every few milliseconds) would show up too.
template <typename Done>
void Settle(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
}

class CaptureTest : public NetnsPairTest {
  protected:
    void SetUp() override {
        NetnsPairTest::SetUp();
        seenList.Clear();
        failedReceives = 0;
    }
};

TEST_F(CaptureTest, DatagramEachWayOnceWithDirection) {
    const uint16_t nodePort = 47001, driverPort = 47002;
    CPacket capture(OnCaptureRecord);
    Fd nodeSocket, driverSocket;
    {
        EnterNamespace inNode(pair->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        nodeSocket = BoundSocket(SOCK_DGRAM, NetnsPair::kNodeAddress, nodePort);
        ASSERT_TRUE(capture.Start(NetnsPair::kNodeAddress, 0)) << capture.GetError();
    }
    {
        EnterNamespace inDriver(pair->DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        driverSocket = BoundSocket(SOCK_DGRAM, NetnsPair::kDriverAddress, driverPort);
    }
    EXPECT_EQ(capture.GetError(), "");

    SendDatagram(driverSocket, NetnsPair::kNodeAddress, nodePort, 100);
    SendDatagram(nodeSocket, NetnsPair::kDriverAddress, driverPort, 200);
    Settle([&] { return UdpBetween(seenList.Take(), nodePort, driverPort).size() >= 2; });
    capture.Stop();

    const std::vector<Seen> seen = UdpBetween(seenList.Take(), nodePort, driverPort);
    ASSERT_EQ(seen.size(), 2u) << "each datagram exactly once";
    int inbound = 0, outbound = 0;
    for (const Seen& s : seen) {
        if (s.destination == NetnsPair::kNodeAddress) {
            ++inbound;
            EXPECT_EQ(s.source, NetnsPair::kDriverAddress);
            EXPECT_EQ(s.sourcePort, driverPort);
            EXPECT_EQ(s.length, 20 + 8 + 100);
        } else {
            ++outbound;
            EXPECT_EQ(s.source, NetnsPair::kNodeAddress);
            EXPECT_EQ(s.destination, NetnsPair::kDriverAddress);
            EXPECT_EQ(s.destinationPort, driverPort);
            EXPECT_EQ(s.length, 20 + 8 + 200);
        }
    }
    EXPECT_EQ(inbound, 1);
    EXPECT_EQ(outbound, 1);
    EXPECT_EQ(failedReceives, 0);

    // Stopped: nothing more reaches the callback.
    const size_t atStop = seenList.Take().size();
    SendDatagram(driverSocket, NetnsPair::kNodeAddress, nodePort, 100);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seenList.Take().size(), atStop);
}

// Datagrams longer than any fixed receive buffer count at their whole size:
// a jumbo datagram, and the fragments of one larger than the link takes.
TEST_F(CaptureTest, LargeDatagramsCountedWhole) {
    ASSERT_EQ(pair->Exec(pair->NodeNs(), "ip link set dev " + pair->NodeIf() + " mtu 9000"), 0);
    ASSERT_EQ(pair->Exec(pair->DriverNs(), "ip link set dev " + pair->DriverIf() + " mtu 9000"), 0);
    const uint16_t nodePort = 47003, driverPort = 47004;
    CPacket capture(OnCaptureRecord);
    Fd nodeSocket, driverSocket;
    {
        EnterNamespace inNode(pair->NodeNs());
        nodeSocket = BoundSocket(SOCK_DGRAM, NetnsPair::kNodeAddress, nodePort);
        ASSERT_TRUE(capture.Start(NetnsPair::kNodeAddress, 0)) << capture.GetError();
    }
    {
        EnterNamespace inDriver(pair->DriverNs());
        driverSocket = BoundSocket(SOCK_DGRAM, NetnsPair::kDriverAddress, driverPort);
    }
    SendDatagram(driverSocket, NetnsPair::kNodeAddress, nodePort, 8000);
    // 20008 UDP bytes in 8976-byte pieces: three fragments with a header each.
    SendDatagram(driverSocket, NetnsPair::kNodeAddress, nodePort, 20000);
    auto fromDriver = [] {
        std::vector<Seen> list;
        for (const Seen& s : seenList.Take()) {
            if (s.protocol == 17 && s.source == NetnsPair::kDriverAddress)
                list.push_back(s);
        }
        return list;
    };
    Settle([&] { return fromDriver().size() >= 4; });
    capture.Stop();

    const std::vector<Seen> seen = fromDriver();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].length, 8028);
    EXPECT_EQ(seen[0].totalLengthField, 8028);
    EXPECT_EQ(seen[0].destinationPort, nodePort);
    int fragmentBytes = 0;
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].length, seen[i].totalLengthField);
        fragmentBytes += seen[i].length;
    }
    EXPECT_EQ(fragmentBytes, 20008 + 3 * 20);
}

TEST_F(CaptureTest, LargeTcpTransferMatchesKernelCounters) {
    constexpr size_t kTransferBytes = 200u * 1000 * 1000;
    const measuretest::MeteredTransfer transfer{NetnsPair::kNodeAddress,
                                                47010,
                                                kTransferBytes,
                                                [&] { return pair->Counters(true); },
                                                NetnsPair::kLinkHeaderBytes,
                                                NetnsPair::kLinkHeaderBytes};
    measuretest::MeteredTotals totals;
    measuretest::RunMeteredTransfer(*pair, transfer, &totals);
    if (HasFatalFailure())
        return;
    const double kernelIn = totals.kernelIn, kernelOut = totals.kernelOut;
    EXPECT_GT(kernelIn, double(kTransferBytes));
    EXPECT_NEAR(totals.download, kernelIn, kernelIn * 0.01);
    EXPECT_NEAR(totals.download + totals.upload, kernelIn + kernelOut,
                (kernelIn + kernelOut) * 0.01);
    EXPECT_GT(totals.upload, 0);  // the acknowledgements
}

// The same over IPv6: the meter counts each datagram at its IPv6 size (40
// bytes of header), and segments the host merged or split as the wire
// carried them.
TEST_F(CaptureTest, LargeTcpTransferOverIpv6MatchesKernelCounters) {
    ASSERT_NO_FATAL_FAILURE(measuretest::AddIpv6Addresses(*pair));
    ASSERT_NO_FATAL_FAILURE(
        measuretest::PinNeighbours(*pair, {measuretest::kIpv6Node}, {measuretest::kIpv6Driver}));
    constexpr size_t kTransferBytes = 200u * 1000 * 1000;
    const measuretest::MeteredTransfer transfer{measuretest::kIpv6Node,
                                                47011,
                                                kTransferBytes,
                                                [&] { return pair->Counters(true); },
                                                NetnsPair::kLinkHeaderBytes,
                                                NetnsPair::kLinkHeaderBytes};
    measuretest::MeteredTotals totals;
    measuretest::RunMeteredTransfer(*pair, transfer, &totals);
    if (HasFatalFailure())
        return;
    const double kernelIn = totals.kernelIn, kernelOut = totals.kernelOut;
    EXPECT_GT(kernelIn, double(kTransferBytes));
    EXPECT_NEAR(totals.download, kernelIn, kernelIn * 0.01);
    EXPECT_NEAR(totals.download + totals.upload, kernelIn + kernelOut,
                (kernelIn + kernelOut) * 0.01);
    EXPECT_GT(totals.upload, 0);
}

// IPv6 datagrams of the namespace's own loopback, handed on once each from
// the first byte of their IPv6 header, at their whole size.
TEST_F(CaptureTest, Ipv6LoopbackDatagramsSeenOnceAtTheirSize) {
    constexpr uint16_t portA = 47030, portB = 47031;
    std::mutex lock;
    std::vector<int> lengths;
    CPacket capture([&](const char* data, int length) {
        const auto* b = reinterpret_cast<const unsigned char*>(data);
        if (length < 48 || (b[0] >> 4) != 6 || b[6] != 17)
            return;
        const int source = b[40] * 256 + b[41];
        if (source != portA && source != portB)
            return;
        std::lock_guard hold(lock);
        lengths.push_back(length);
    });
    Fd a, b;
    {
        EnterNamespace inNode(pair->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        for (auto [fd, port] : {std::pair{&a, portA}, std::pair{&b, portB}}) {
            *fd = Fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in6 endpoint{};
            endpoint.sin6_family = AF_INET6;
            endpoint.sin6_port = htons(port);
            endpoint.sin6_addr = in6addr_loopback;
            ASSERT_EQ(
                bind(fd->Get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint), 0)
                << strerror(errno);
        }
        ASSERT_TRUE(capture.Start("::1", 0)) << capture.GetError();
        ASSERT_TRUE(capture.SetTestPeers({"::1"}));
    }
    std::this_thread::sleep_for(50ms);  // the peers reach the kernel
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(portB);
    to.sin6_addr = in6addr_loopback;
    for (size_t payload : {10u, 1000u, 20000u}) {
        const std::vector<char> data(payload, 'x');
        ASSERT_EQ(sendto(a.Get(), data.data(), data.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(payload));
    }
    Settle([&] {
        std::lock_guard hold(lock);
        return lengths.size() >= 3;
    });
    capture.Stop();
    std::lock_guard hold(lock);
    EXPECT_EQ(lengths, (std::vector<int>{58, 1048, 20048}));
}

TEST_F(CaptureTest, LinkLocalAddressNeedsItsZone) {
    // One of its own, usable at once (the link's own may still be tentative).
    const std::string address = "fe80::77";
    ASSERT_EQ(pair->Exec(pair->NodeNs(),
                         "ip -6 addr add " + address + "/64 dev " + pair->NodeIf() + " nodad"),
              0);
    CPacket capture(OnCaptureRecord);
    EnterNamespace inNode(pair->NodeNs());
    ASSERT_TRUE(inNode.Ok());
    EXPECT_FALSE(CPacket::IsLocalAddress(address));
    EXPECT_FALSE(capture.Start(address, 0));
    EXPECT_EQ(capture.GetError(), ErrorText(10049));
    const std::string zoned = address + "%" + pair->NodeIf();
    EXPECT_TRUE(CPacket::IsLocalAddress(zoned));
    EXPECT_EQ(CPacket::InterfaceOf(zoned), pair->NodeIf());
    // The same address on another interface's zone is not held there.
    EXPECT_FALSE(CPacket::IsLocalAddress(address + "%lo"));
    EXPECT_TRUE(capture.Start(zoned, 0)) << capture.GetError();
}

TEST_F(CaptureTest, LoopbackTrafficSeenOnce) {
    const uint16_t portA = 47020, portB = 47021;
    CPacket capture(OnCaptureRecord);
    Fd a, b;
    {
        // The node namespace's own loopback: no other traffic on it.
        EnterNamespace inNode(pair->NodeNs());
        a = BoundSocket(SOCK_DGRAM, "127.0.0.1", portA);
        b = BoundSocket(SOCK_DGRAM, "127.0.0.1", portB);
        ASSERT_TRUE(capture.Start("127.0.0.1", 0)) << capture.GetError();
        // A restart ends the first capture: one thread, one copy. 127.0.0.2
        // is not held by lo but lies in its network.
        ASSERT_TRUE(capture.Start("127.0.0.2", 0)) << capture.GetError();
    }
    for (int i = 0; i < 3; ++i)
        SendDatagram(a, "127.0.0.1", portB, 50);
    SendDatagram(b, "127.0.0.1", portA, 60);
    Settle([&] { return UdpBetween(seenList.Take(), portA, portB).size() >= 4; });
    capture.Stop();

    const std::vector<Seen> seen = UdpBetween(seenList.Take(), portA, portB);
    ASSERT_EQ(seen.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].sourcePort, portA);
        EXPECT_EQ(seen[i].length, 78);
    }
    EXPECT_EQ(seen[3].sourcePort, portB);
    EXPECT_EQ(seen[3].length, 88);
}

TEST_F(CaptureTest, OtherHostOfTheLinkIsNotLocal) {
    // Inside the link's network, but another host's address.
    CPacket capture(OnCaptureRecord);
    EnterNamespace inNode(pair->NodeNs());
    EXPECT_FALSE(capture.Start("198.18.0.77", 0));
    EXPECT_EQ(capture.GetError(), ErrorText(10049));
    EXPECT_FALSE(capture.Start(NetnsPair::kDriverAddress, 0));
    EXPECT_EQ(capture.GetError(), ErrorText(10049));
}

struct FailureRow {
    std::string name;
    std::string address;
    int code;
};

const FailureRow kFailureRows[] = {
    {"EmptyAddressRefused", "", 10022},
    {"AddressNotLocal", "203.0.113.9", 10049},
    {"HostNameNotAnAddress", "host.invalid", 10049},
    {"Ipv6AddressNotLocal", "2001:db8::77", 10049},
    {"BracketsAndPortNotAnAddress", "[::1]:20000", 10049},
};

class CaptureFailures : public ::testing::TestWithParam<FailureRow> {};

TEST_P(CaptureFailures, TextOfTheTable) {
    const FailureRow& row = GetParam();
    CPacket capture(OnCaptureRecord);
    EXPECT_FALSE(capture.Start(row.address, 0));
    EXPECT_EQ(capture.GetError(), ErrorText(row.code));
    EXPECT_FALSE(capture.GetError().empty());
    capture.Stop();
    EXPECT_EQ(capture.GetError(), "");
}

INSTANTIATE_TEST_SUITE_P(Addresses, CaptureFailures, ::testing::ValuesIn(kFailureRows),
                         [](const auto& info) { return info.param.name; });

TEST(CaptureRights, MissingRightsGiveAccessText) {
    // Capabilities are per thread: this thread alone gives up its effective
    // set, so the capture it tries has no rights even for root.
    std::string error;
    bool started = true;
    std::thread withoutRights([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        syscall(SYS_capget, &header, data);
        data[0].effective = data[1].effective = 0;
        ASSERT_EQ(syscall(SYS_capset, &header, data), 0) << strerror(errno);
        CPacket capture(OnCaptureRecord);
        started = capture.Start("127.0.0.1", 0);
        error = capture.GetError();
    });
    withoutRights.join();
    EXPECT_FALSE(started);
    EXPECT_EQ(error, ErrorText(10013));
}

TEST(CaptureLifecycle, StopWithoutStartDoesNothing) {
    CPacket capture(OnCaptureRecord);
    capture.Stop();
    capture.Stop();
    EXPECT_EQ(capture.GetError(), "");
    EXPECT_EQ(capture.GetDropCount(), 0u);
}

}  // namespace
