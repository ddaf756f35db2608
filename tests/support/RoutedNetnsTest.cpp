#include "RoutedNetns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../protocol/TestPeers.h"
#include "CounterTrace.h"
#include "NetnsCommands.h"
#include "ReportSniffer.h"
#include "protocol/DeliveryLedger.h"
#include "protocol/DeliveryReport.h"
#include "protocol/DeliveryReporter.h"
#include "protocol/TestProtocol.h"

namespace {

using testsupport::CounterTrace;
using testsupport::EnterNamespace;
using testsupport::IpFamily;
using testsupport::ReportSniffer;
using testsupport::RoutedNetns;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 20000;

// An IPv4 or IPv6 socket address of a literal and a port.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    SocketAddress(const std::string& address, uint16_t port) {
        if (address.find(':') == std::string::npos) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            *v4 = peers::MakeAddress(address, port);
            length = sizeof(sockaddr_in);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
            length = sizeof(sockaddr_in6);
        }
    }
    int Family() const { return storage.ss_family; }
    const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

std::string AddressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text,
                    sizeof(text));
    else
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text,
                    sizeof(text));
    return text;
}

// A UDP socket made inside a namespace and bound to an address there (IPv4
// or IPv6); it stays in that namespace whichever thread uses it later.
class UdpSocket {
  public:
    UdpSocket(const std::string& ns, const std::string& address, uint16_t port) {
        EnterNamespace inside(ns);
        if (!inside.Ok())
            return;
        const SocketAddress local(address, port);
        fd = ::socket(local.Family(), SOCK_DGRAM, 0);
        const int on = 1;
        if (local.Family() == AF_INET)
            ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
        else
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof(on));
        if (::bind(fd, local.Get(), local.length) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~UdpSocket() {
        if (fd >= 0)
            ::close(fd);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool Ok() const { return fd >= 0; }

    bool SendTo(const void* data, size_t length, const std::string& address, uint16_t port) {
        const SocketAddress to(address, port);
        return ::sendto(fd, data, length, 0, to.Get(), to.length) == static_cast<ssize_t>(length);
    }

    struct Received {
        std::vector<char> data;
        std::string from;
        int ttl = -1;  // the hop limit, over IPv6
    };
    // One datagram, or an empty one when none came within `wait`.
    Received Receive(std::chrono::milliseconds wait) {
        Received received;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(wait.count())) != 1)
            return received;
        char buffer[2048];
        char control[64];
        sockaddr_storage from{};
        iovec part{buffer, sizeof(buffer)};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof(from);
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t length = ::recvmsg(fd, &message, 0);
        if (length <= 0)
            return received;
        received.data.assign(buffer, buffer + length);
        received.from = AddressText(from);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
                (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT))
                std::memcpy(&received.ttl, CMSG_DATA(c), sizeof(int));
        }
        return received;
    }

  private:
    int fd = -1;
};

class RoutedNetnsFamily : public RoutedNetnsTest, public ::testing::WithParamInterface<IpFamily> {};

TEST_P(RoutedNetnsFamily, DriverAndNodeReachEachOtherThroughTheRouterOnly) {
    const std::string driverAddress = RoutedNetns::DriverAddress(GetParam());
    const std::string nodeAddress = RoutedNetns::NodeAddress(GetParam());
    const std::string routerSide = GetParam() == IpFamily::V4 ? RoutedNetns::kRouterDriverSide
                                                              : RoutedNetns::kRouterDriverSide6;
    std::string route;
    ASSERT_EQ(net->Exec(net->DriverNs(), "ip route get " + nodeAddress, &route), 0) << route;
    EXPECT_NE(route.find("via " + routerSide), std::string::npos) << route;
    std::string defaults;
    net->Exec(net->NodeNs(), "ip route show default; ip -6 route show default", &defaults);
    EXPECT_EQ(defaults, "") << "the node must have no way out of the test network";

    UdpSocket driver(net->DriverNs(), driverAddress, kPort);
    UdpSocket node(net->NodeNs(), nodeAddress, kPort);
    ASSERT_TRUE(driver.Ok() && node.Ok());

    // One hop: a datagram arrives with its time to live (hop limit) one
    // below Linux's 64.
    const char up[] = "up";
    ASSERT_TRUE(driver.SendTo(up, sizeof(up), nodeAddress, kPort));
    const auto atNode = node.Receive(2000ms);
    ASSERT_EQ(atNode.data.size(), sizeof(up));
    EXPECT_EQ(atNode.from, driverAddress);
    EXPECT_EQ(atNode.ttl, 63);

    const char down[] = "down";
    ASSERT_TRUE(node.SendTo(down, sizeof(down), driverAddress, kPort));
    const auto atDriver = driver.Receive(2000ms);
    ASSERT_EQ(atDriver.data.size(), sizeof(down));
    EXPECT_EQ(atDriver.from, nodeAddress);
    EXPECT_EQ(atDriver.ttl, 63);
}

TEST_P(RoutedNetnsFamily, TheDropRuleLosesEveryThirdReportAndNothingElse) {
    const std::string driverAddress = RoutedNetns::DriverAddress(GetParam());
    ASSERT_TRUE(net->DropEveryThirdReport(kPort)) << net->Error();
    UdpSocket node(net->NodeNs(), RoutedNetns::NodeAddress(GetParam()), kPort);
    UdpSocket driver(net->DriverNs(), driverAddress, kPort);
    ASSERT_TRUE(node.Ok() && driver.Ok());
    ReportSniffer leavingNode(net->RouterNs(), net->RouterNodeIf());
    ReportSniffer reachingDriver(net->DriverNs(), net->DriverIf());
    ASSERT_TRUE(leavingNode.Ok() && reachingDriver.Ok());

    constexpr uint32_t kReports = 30;
    const std::vector<char> load(kPayloadSize, 0x11);
    std::vector<char> lookalike(DeliveryReport::SizeFor(1), 0);  // right size, wrong first bytes
    for (uint32_t sequence = 1; sequence <= kReports; ++sequence) {
        DeliveryReport report;
        report.test = UdpUpload;
        report.sequence = sequence;
        report.bytes = {sequence};
        const auto wire = EncodeDeliveryReport(report);
        ASSERT_TRUE(node.SendTo(wire.data(), wire.size(), driverAddress, kPort));
        ASSERT_TRUE(node.SendTo(load.data(), load.size(), driverAddress, kPort));
        ASSERT_TRUE(node.SendTo(lookalike.data(), lookalike.size(), driverAddress, kPort));
        std::this_thread::sleep_for(2ms);
    }

    std::set<uint32_t> reports;
    int loads = 0;
    int lookalikes = 0;
    for (;;) {
        const auto received = driver.Receive(500ms);
        if (received.data.empty())
            break;
        const int length = static_cast<int>(received.data.size());
        if (const auto report = DecodeDeliveryReport(received.data.data(), length, UdpUpload))
            reports.insert(report->sequence);
        else if (length == kPayloadSize)
            ++loads;
        else
            ++lookalikes;
    }
    std::set<uint32_t> expected;
    for (uint32_t sequence = 1; sequence <= kReports; ++sequence) {
        if (sequence % 3 != 0)
            expected.insert(sequence);
    }
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(loads, static_cast<int>(kReports));
    EXPECT_EQ(lookalikes, static_cast<int>(kReports));
    EXPECT_EQ(net->DroppedByRule(), static_cast<long>(kReports / 3));

    // The loss happens in the router: all of them reached it, and what
    // reached the driver's interface is what its socket received.
    leavingNode.Stop();
    reachingDriver.Stop();
    const auto Sequences = [](const std::vector<ReportSniffer::Seen>& seen) {
        std::set<uint32_t> sequences;
        for (const auto& one : seen)
            sequences.insert(one.report.sequence);
        return sequences;
    };
    EXPECT_EQ(leavingNode.Reports().size(), kReports);
    EXPECT_EQ(Sequences(leavingNode.Reports()).size(), kReports);
    EXPECT_EQ(Sequences(reachingDriver.Reports()), expected);
}

INSTANTIATE_TEST_SUITE_P(Families, RoutedNetnsFamily, ::testing::Values(IpFamily::V4, IpFamily::V6),
                         [](const auto& info) { return testsupport::FamilyName(info.param); });

// Split paths: each driver address's datagrams, both ways, cross its own
// router-to-node link and never the other one.
struct SplitRow {
    const char* name;
    const char* driverAddress;
    bool ownLinkIsSecond;
    // Split by family (the second link for the driver's IPv6 datagrams)
    // rather than by the driver's two IPv4 addresses.
    bool byFamily = false;
};

void PrintTo(const SplitRow& row, std::ostream* out) {
    *out << row.name;
}

class RoutedNetnsSplit : public RoutedNetnsTest, public ::testing::WithParamInterface<SplitRow> {};

TEST_P(RoutedNetnsSplit, EachDriverAddressHasARouterLinkOfItsOwn) {
    const SplitRow& row = GetParam();
    ASSERT_TRUE(row.byFamily ? net->SplitDriverPathsByFamily() : net->SplitDriverPaths())
        << net->Error();
    const bool v6 = std::string(row.driverAddress).find(':') != std::string::npos;
    const std::string nodeAddress = v6 ? RoutedNetns::kNodeAddress6 : RoutedNetns::kNodeAddress;
    UdpSocket driver(net->DriverNs(), row.driverAddress, kPort);
    UdpSocket node(net->NodeNs(), nodeAddress, kPort);
    ASSERT_TRUE(driver.Ok() && node.Ok());
    const std::string& ownLink =
        row.ownLinkIsSecond ? net->RouterSecondNodeIf() : net->RouterNodeIf();
    const std::string& otherLink =
        row.ownLinkIsSecond ? net->RouterNodeIf() : net->RouterSecondNodeIf();
    const auto ownBefore = testsupport::InterfaceCounters(net->RouterNs(), ownLink);
    const auto otherBefore = testsupport::InterfaceCounters(net->RouterNs(), otherLink);

    // Each datagram to the node, and the node's answer to the address it came from.
    constexpr int kDatagrams = 10;
    const std::vector<char> payload(kPayloadSize, 0x5A);
    for (int i = 0; i < kDatagrams; ++i) {
        ASSERT_TRUE(driver.SendTo(payload.data(), payload.size(), nodeAddress, kPort));
        const auto atNode = node.Receive(2000ms);
        ASSERT_EQ(atNode.data.size(), payload.size());
        ASSERT_EQ(atNode.from, row.driverAddress);
        ASSERT_TRUE(node.SendTo(payload.data(), payload.size(), row.driverAddress, kPort));
        const auto atDriver = driver.Receive(2000ms);
        ASSERT_EQ(atDriver.data.size(), payload.size());
        EXPECT_EQ(atDriver.from, nodeAddress);
    }

    // Beyond the datagrams, a link carries at most a few ARP frames (and,
    // split by family, neighbour discovery and multicast listener reports).
    const auto own =
        testsupport::Growth(ownBefore, testsupport::InterfaceCounters(net->RouterNs(), ownLink));
    const auto other = testsupport::Growth(
        otherBefore, testsupport::InterfaceCounters(net->RouterNs(), otherLink));
    const uint64_t datagramBytes = uint64_t{kDatagrams} * (kPayloadSize + (v6 ? 48 : 28));
    EXPECT_GE(own.txBytes, datagramBytes) << "towards the node";
    EXPECT_GE(own.rxBytes, datagramBytes) << "from the node";
    // With IPv6 on, the bridge floods the node's multicast (neighbour
    // solicitations, listener reports as it comes up) over both links: a
    // few hundred bytes more, still far from the datagrams' 10 KB.
    const uint64_t chatter = row.byFamily ? datagramBytes / 4 : 500;
    EXPECT_LT(other.txBytes, chatter) << "the other link carried the datagrams towards the node";
    EXPECT_LT(other.rxBytes, chatter) << "the other link carried the node's answers";
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, RoutedNetnsSplit,
    ::testing::Values(SplitRow{"FirstAddress", RoutedNetns::kDriverAddress, false},
                      SplitRow{"SecondAddress", RoutedNetns::kSecondDriverAddress, true},
                      SplitRow{"Ipv4ByFamily", RoutedNetns::kDriverAddress, false, true},
                      SplitRow{"Ipv6ByFamily", RoutedNetns::kDriverAddress6, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The node's reporter and the driver's ledger across the shaped, lossy path,
// with short periods so that the test stays short: every driver period gets
// the node's figure, also when every third report is lost.
TEST_F(RoutedNetnsTest, ReportsCrossTheLossyPathIntoEveryPeriod) {
    constexpr auto kPeriod = 400ms;
    constexpr int kPeriods = 10;
    ASSERT_TRUE(net->Shape("100mbit", "100mbit")) << net->Error();
    ASSERT_TRUE(net->DropEveryThirdReport(kPort)) << net->Error();
    UdpSocket node(net->NodeNs(), RoutedNetns::kNodeAddress, kPort);
    UdpSocket driver(net->DriverNs(), RoutedNetns::kDriverAddress, kPort);
    ASSERT_TRUE(node.Ok() && driver.Ok());

    DeliveryLedger ledger(kPeriod);
    ledger.Begin(UdpUpload, kPeriods, DeliveryLedger::Clock::now());
    std::atomic<bool> done{false};
    std::thread receiver([&] {
        while (!done) {
            const auto received = driver.Receive(50ms);
            if (!received.data.empty())
                ledger.OnDatagram(received.data.data(), static_cast<int>(received.data.size()),
                                  DeliveryLedger::Clock::now());
        }
    });

    // The node's periods end a quarter period before the driver's.
    const auto start = DeliveryLedger::Clock::now();
    std::thread nodeMeter([&] {
        DeliveryReporter reporter;
        reporter.Begin(UdpUpload, kPeriods, RoutedNetns::kDriverAddress, kPort);
        for (uint32_t m = 1;; ++m) {
            std::this_thread::sleep_until(start + m * kPeriod);
            const auto outgoing = reporter.OnPeriod(static_cast<float>(1000 * m));
            if (!outgoing || m > kPeriods + 1)
                break;
            node.SendTo(outgoing->datagram.data(), outgoing->datagram.size(), outgoing->address,
                        outgoing->port);
        }
    });
    std::vector<DeliveryLedger::Sample> samples;
    // Period 0 is the driver's lead-in, in which the Echo came.
    for (int k = 0; k <= kPeriods + 1; ++k) {
        // A meter period ends when it is due; a thread that wakes up late on
        // a busy machine must not move the end.
        const auto end = start + k * kPeriod + kPeriod / 4;
        std::this_thread::sleep_until(end);
        const bool ended = k > kPeriods;
        if (!ended)
            ledger.OnSentPeriod(5000.0 * k, end);
        for (const auto& sample : ledger.Settle(ended))
            samples.push_back(sample);
    }
    nodeMeter.join();
    done = true;
    receiver.join();

    ASSERT_TRUE(ledger.HeardFromNode());
    ASSERT_EQ(samples.size(), static_cast<size_t>(kPeriods));
    for (const auto& sample : samples) {
        SCOPED_TRACE("driver period " + std::to_string(sample.period));
        EXPECT_TRUE(sample.fromNode);
        EXPECT_EQ(sample.deliveredBytes, 1000.0 * sample.nodePeriod);
        EXPECT_EQ(sample.sentBytes, 5000.0 * sample.period);
        // Node period k overlaps driver period k by three quarters; only the
        // last one's figure can be lost for good, and then a neighbour that
        // overlaps stands in. Node period 1, in which its reports began,
        // stands for no second.
        if (sample.period < kPeriods) {
            EXPECT_EQ(sample.nodePeriod, static_cast<uint32_t>(std::max(2, sample.period)));
        } else {
            EXPECT_LT(std::abs(static_cast<double>(sample.nodePeriod) - (sample.period + 0.25)),
                      1.0);
        }
    }
}

TEST(CounterTraceTest, ReadsOneInterfacesLineOfProcNetDev) {
    const std::string text =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets "
        "errs drop fifo colls carrier compressed\n"
        "    lo:    1200      12    0    0    0     0          0         0     1200      12    "
        "0    0    0     0       0          0\n"
        "rn123x0: 5242880  5100    0    3    0     0          0         0      640       9    "
        "0    0    0     0       0          0\n"
        "rn123x01: 1 2 0 0 0 0 0 0 3 4 0 0 0 0 0 0\n";
    const auto point = CounterTrace::Parse(text, "rn123x0");
    ASSERT_TRUE(point.has_value());
    EXPECT_EQ(point->rxBytes, 5242880u);
    EXPECT_EQ(point->rxPackets, 5100u);
    EXPECT_EQ(point->txBytes, 640u);
    EXPECT_EQ(point->txPackets, 9u);
    EXPECT_EQ(CounterTrace::Parse(text, "lo")->rxPackets, 12u);
    EXPECT_FALSE(CounterTrace::Parse(text, "rn123x"));
    EXPECT_FALSE(CounterTrace::Parse("rn1: 1 2 3\n", "rn1")) << "a cut line";
}

}  // namespace
