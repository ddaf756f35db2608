// A node hosting on its address of either family serves drivers of both at
// once, in two namespaces joined by a veth pair with addresses of both: an
// IPv4 driver and an IPv6 driver each run a UDP upload test, and each one's
// delivery reports hold its own load as the node host's kernel counted it
// (nft counters by family at the IP input hook), not the other's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../measure/Ipv6Link.h"
#include "../protocol/TestPeers.h"
#include "NetnsPair.h"
#include "NodeService.h"
#include "QuietNodeObserver.h"
#include "protocol/DeliveryReport.h"
#include "protocol/LatencyProbe.h"
#include "protocol/TestProtocol.h"
#include "toolkit/IpAddress.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kPort = 20000;
constexpr int kPatienceMs = 15000;

// One driver: its stream connection and its datagram socket at its own
// address and the node's port, which sends the load and hears the reports.
class DualDriver {
  public:
    DualDriver(const std::string& own, const std::string& node) : own(own), node(node) {}

    bool Connect() {
        sockaddr_storage local{}, remote{};
        socklen_t localLength = 0, remoteLength = 0;
        if (!IpAddress::Parse(own)->ToSockaddr(0, &local, &localLength) ||
            !IpAddress::Parse(node)->ToSockaddr(kPort, &remote, &remoteLength))
            return false;
        stream = peers::Fd(::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::bind(stream.Get(), reinterpret_cast<sockaddr*>(&local), localLength) != 0 ||
            ::connect(stream.Get(), reinterpret_cast<sockaddr*>(&remote), remoteLength) != 0)
            return false;
        IpAddress::Parse(own)->ToSockaddr(kPort, &local, &localLength);
        datagrams = peers::Fd(::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        target = remote;
        targetLength = remoteLength;
        return ::bind(datagrams.Get(), reinterpret_cast<sockaddr*>(&local), localLength) == 0;
    }
    bool SendMessage(const std::vector<uint8_t>& bytes) {
        return ::send(stream.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // `count` blocks of test load, paced so that the socket never drops one.
    void SendLoad(int count) {
        const std::vector<char> load(kPayloadSize, 0x22);
        for (int i = 0; i < count; ++i) {
            ::sendto(datagrams.Get(), load.data(), load.size(), 0,
                     reinterpret_cast<const sockaddr*>(&target), targetLength);
            std::this_thread::sleep_for(200us);
        }
    }
    // Sends a latency probe and waits for its echo: the address that the
    // echo came from, or "" when none came.
    std::string EchoSource(uint32_t sequence) {
        LatencyProbe probe;
        probe.sequence = sequence;
        probe.version = LatencyProbe::kVersion2;
        const LatencyDatagram datagram = EncodeLatencyProbe(probe);
        ::sendto(datagrams.Get(), datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&target), targetLength);
        pollfd wait{datagrams.Get(), POLLIN, 0};
        std::vector<char> buffer(2048);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::poll(&wait, 1, 100) <= 0)
                continue;
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            const ssize_t length = ::recvfrom(datagrams.Get(), buffer.data(), buffer.size(), 0,
                                              reinterpret_cast<sockaddr*>(&from), &fromLength);
            const auto echo = DecodeLatencyEcho(buffer.data(), static_cast<int>(length));
            if (!echo || echo->sequence != sequence)
                continue;
            char text[INET6_ADDRSTRLEN] = {};
            const void* bytes =
                from.ss_family == AF_INET
                    ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&from)->sin_addr)
                    : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr);
            return ::inet_ntop(from.ss_family, bytes, text, sizeof text) ? text : "?";
        }
        return "";
    }
    // Reads away every report that came so far.
    void Drain() {
        std::vector<char> buffer(2048);
        while (::recv(datagrams.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) {
        }
    }
    // The next report of the UDP upload test within `ms`.
    std::optional<DeliveryReport> NextReport(int ms) {
        pollfd wait{datagrams.Get(), POLLIN, 0};
        std::vector<char> buffer(2048);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::poll(&wait, 1, 100) <= 0)
                continue;
            const ssize_t length = ::recv(datagrams.Get(), buffer.data(), buffer.size(), 0);
            if (!IsDeliveryReportSize(static_cast<int>(length)))
                continue;
            if (auto report =
                    DecodeDeliveryReport(buffer.data(), static_cast<int>(length), UdpUpload))
                return report;
        }
        return std::nullopt;
    }

  private:
    std::string own, node;
    peers::Fd stream, datagrams;
    sockaddr_storage target{};
    socklen_t targetLength = 0;
};

uint64_t Total(const DeliveryReport& report) {
    uint64_t total = 0;
    for (const uint64_t bytes : report.bytes)
        total += bytes;
    return total;
}

// The report total once it has stopped growing: two reports in a row with
// the same total (the capture hands a period's datagrams over late); the
// copies of one report count once.
uint64_t SettledTotal(DualDriver& driver) {
    driver.Drain();
    std::optional<uint64_t> last;
    uint32_t lastSequence = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto report = driver.NextReport(kPatienceMs);
        if (!report)
            break;
        const uint64_t total = Total(*report);
        if (report->sequence <= lastSequence)
            continue;
        if (last && *last == total)
            return total;
        last = total;
        lastSequence = report->sequence;
    }
    return 0;
}

// The node's Host on IP: its interface's address of one family or the
// other; either way it serves both.
struct HostRow {
    const char* name;
    const char* address;
};

class NodeDualStackTest : public NetnsPairTest, public ::testing::WithParamInterface<HostRow> {
  protected:
    void SetUp() override {
        NetnsPairTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(measuretest::AddIpv6Addresses(*pair));
        // Everything each driver sends the node, per family, as the node's
        // IP layer takes it in: what the node's reports count.
        const std::string rules =
            std::string("table inet dual { chain in { type filter hook input priority 0; ") +
            "ip saddr " + testsupport::NetnsPair::kDriverAddress + " ip daddr " +
            testsupport::NetnsPair::kNodeAddress + " counter; ip6 saddr " +
            measuretest::kIpv6Driver + " ip6 daddr " + measuretest::kIpv6Node + " counter; }; }";
        ASSERT_EQ(pair->Exec(pair->NodeNs(), "nft -f - <<'END'\n" + rules + "\nEND"), 0);
        inNode = std::make_unique<testsupport::EnterNamespace>(pair->NodeNs());
        ASSERT_TRUE(inNode->Ok());
        service = std::make_unique<NodeService>(observer);
        ASSERT_TRUE(service->Host(GetParam().address, kPort));
    }
    void TearDown() override {
        if (service) {
            service->Stop();
            service->WaitUntilStopped();
        }
        service.reset();
        inNode.reset();
    }

    // The two counters' bytes: IPv4's, then IPv6's.
    std::vector<uint64_t> CountedBytes() {
        std::string listing;
        EXPECT_EQ(pair->Exec(pair->NodeNs(), "nft list table inet dual", &listing), 0);
        std::vector<uint64_t> bytes;
        const std::regex counter("bytes ([0-9]+)");
        for (auto it = std::sregex_iterator(listing.begin(), listing.end(), counter);
             it != std::sregex_iterator(); ++it)
            bytes.push_back(std::stoull((*it)[1]));
        return bytes;
    }

    void BeginTest(DualDriver& driver, uint16_t seconds) {
        const auto length = MakeLengthMessage(seconds);
        ASSERT_TRUE(driver.SendMessage(std::vector<uint8_t>(length.begin(), length.end())));
        for (int wait = 0; wait < 1000 && service->TestSeconds() != seconds; ++wait)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(service->TestSeconds(), seconds);
        ASSERT_TRUE(driver.SendMessage({static_cast<uint8_t>(UdpUpload)}));
        ASSERT_TRUE(driver.NextReport(kPatienceMs).has_value()) << "no report";
    }

    QuietNodeObserver observer;
    std::unique_ptr<testsupport::EnterNamespace> inNode;
    std::unique_ptr<NodeService> service;
};

TEST_P(NodeDualStackTest, EachFamilysDriverGetsItsOwnLoadAtOnce) {
    constexpr int kLoad4 = 3000;
    constexpr int kLoad6 = 1000;
    DualDriver ipv4(testsupport::NetnsPair::kDriverAddress, testsupport::NetnsPair::kNodeAddress);
    DualDriver ipv6(measuretest::kIpv6Driver, measuretest::kIpv6Node);
    {
        testsupport::EnterNamespace inDriver(pair->DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        ASSERT_TRUE(ipv4.Connect()) << strerror(errno);
        ASSERT_TRUE(ipv6.Connect()) << strerror(errno);
    }
    ASSERT_NO_FATAL_FAILURE(BeginTest(ipv4, 30));
    ASSERT_NO_FATAL_FAILURE(BeginTest(ipv6, 31));
    const std::vector<uint64_t> before = CountedBytes();
    ASSERT_EQ(before.size(), 2u);
    const uint64_t reported4 = SettledTotal(ipv4);
    const uint64_t reported6 = SettledTotal(ipv6);
    {
        std::thread load4([&] { ipv4.SendLoad(kLoad4); });
        std::thread load6([&] { ipv6.SendLoad(kLoad6); });
        load4.join();
        load6.join();
    }
    const uint64_t total4 = SettledTotal(ipv4) - reported4;
    const uint64_t total6 = SettledTotal(ipv6) - reported6;
    const std::vector<uint64_t> after = CountedBytes();
    ASSERT_EQ(after.size(), 2u);
    const double counted4 = static_cast<double>(after[0] - before[0]);
    const double counted6 = static_cast<double>(after[1] - before[1]);
    std::printf(
        "IPv4 driver: reported %llu, kernel %.0f; IPv6 driver: reported %llu, kernel %.0f\n",
        static_cast<unsigned long long>(total4), counted4, static_cast<unsigned long long>(total6),
        counted6);
    // The load is most of each count: 1028 and 1048 bytes a datagram.
    EXPECT_GE(counted4, kLoad4 * 1028.0);
    EXPECT_GE(counted6, kLoad6 * 1048.0);
    EXPECT_NEAR(static_cast<double>(total4), counted4, counted4 * 0.02);
    EXPECT_NEAR(static_cast<double>(total6), counted6, counted6 * 0.02);
}

// Each driver's probes are answered, from the node's address of the
// driver's own family (the address it reached the node at).
TEST_P(NodeDualStackTest, EachFamilysProbesAreAnsweredFromItsOwnAddress) {
    DualDriver ipv4(testsupport::NetnsPair::kDriverAddress, testsupport::NetnsPair::kNodeAddress);
    DualDriver ipv6(measuretest::kIpv6Driver, measuretest::kIpv6Node);
    {
        testsupport::EnterNamespace inDriver(pair->DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        ASSERT_TRUE(ipv4.Connect()) << strerror(errno);
        ASSERT_TRUE(ipv6.Connect()) << strerror(errno);
    }
    // The node answers only drivers it knows: the connection's arrival is
    // told on the server's thread, a moment later.
    std::string source4, source6;
    for (uint32_t sequence = 1; sequence <= 20 && (source4.empty() || source6.empty());
         ++sequence) {
        if (source4.empty())
            source4 = ipv4.EchoSource(sequence);
        if (source6.empty())
            source6 = ipv6.EchoSource(sequence);
    }
    EXPECT_EQ(source4, testsupport::NetnsPair::kNodeAddress);
    EXPECT_EQ(source6, measuretest::kIpv6Node);
}

INSTANTIATE_TEST_SUITE_P(Node, NodeDualStackTest,
                         ::testing::Values(HostRow{"HostsOnIpv4",
                                                   testsupport::NetnsPair::kNodeAddress},
                                           HostRow{"HostsOnIpv6", measuretest::kIpv6Node}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
