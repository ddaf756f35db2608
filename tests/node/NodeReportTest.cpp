// The node's delivery reports, without a window: a NodeService hosting on
// the loopback of a test namespace, plain TCP peers as the drivers and
// datagram sockets where the drivers' endpoints would be. Reports begin with
// a driver's UDP upload test and end with whatever ends that test for the
// node; each driver's reports hold only its own bytes. (Test 6 is left to the
// routed series test: here its load would flood the socket.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../protocol/TestPeers.h"
#include "NetnsPair.h"
#include "NodeService.h"
#include "QuietNodeObserver.h"
#include "protocol/DeliveryReport.h"
#include "protocol/TestProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kNodeAddress = "127.0.0.1";
// The driver's address: the node's reports go there, at the node's port.
constexpr const char* kPeerAddress = "127.0.0.2";
// A second driver, on the same machine as the first.
constexpr const char* kSecondPeerAddress = "127.0.0.3";
// A node period is a second; the first report of a test comes at the end
// of the first period that closes after the test message. A wait for a
// report that must come may take far longer on a busy machine (and lasts
// that long only when the test fails); a wait that must stay empty is a
// report's time.
constexpr int kPatienceMs = 15000;
constexpr int kFirstReportMs = 2500;
// An IPv4 datagram of test load: its payload and the UDP and IP headers.
constexpr uint64_t kLoadDatagramBytes = kPayloadSize + 8 + 20;

// The next report of `test` in `sink` within `ms` whose sequence is at least
// `fromSequence`, skipping test load and the copies of older reports;
// nothing when none came.
std::optional<DeliveryReport> NextReport(peers::UdpSink& sink, int test, int ms,
                                         uint32_t fromSequence = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::vector<char> datagram;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int length = sink.Receive(datagram, static_cast<int>(left.count()) + 1);
        if (!IsDeliveryReportSize(length))
            continue;
        const auto report = DecodeDeliveryReport(datagram.data(), length, test);
        if (report && report->sequence >= fromSequence)
            return report;
    }
    return std::nullopt;
}

uint64_t Total(const DeliveryReport& report) {
    uint64_t total = 0;
    for (const uint64_t bytes : report.bytes)
        total += bytes;
    return total;
}

// The first report from `fromSequence` on whose figures add up to at least
// `atLeast` (capture may hand datagrams over a period late); the last one
// seen when none does in time.
std::optional<DeliveryReport> ReportHolding(peers::UdpSink& sink, uint32_t fromSequence,
                                            uint64_t atLeast) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    std::optional<DeliveryReport> latest;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto next = NextReport(sink, UdpUpload, kPatienceMs, fromSequence);
        if (!next)
            break;
        latest = next;
        if (Total(*next) >= atLeast)
            break;
        fromSequence = next->sequence + 1;
    }
    return latest;
}

// Tells when the node has seen a driver leave.
class LeavingObserver : public QuietNodeObserver {
  public:
    void DriverLeft(int, const std::string&) override {
        std::lock_guard hold(lock);
        ++left;
        changed.notify_all();
    }
    bool AwaitLeft(int count) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, std::chrono::milliseconds(kPatienceMs),
                                [&] { return left >= count; });
    }

  private:
    std::mutex lock;
    std::condition_variable changed;
    int left = 0;
};

// Reads the stream until it ends; false when it did not in time.
bool AwaitStreamEnd(peers::TcpConnection& peer) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    std::vector<uint8_t> block;
    while (std::chrono::steady_clock::now() < deadline) {
        const int n = peer.Receive(block, 100);
        if (n == 0)
            return true;
    }
    return false;
}

// Reads the stream until `echo` comes; false when it did not in time.
bool AwaitEcho(peers::TcpConnection& peer, uint8_t echo) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    std::vector<uint8_t> block;
    while (std::chrono::steady_clock::now() < deadline) {
        if (peer.Receive(block, 100) > 0 &&
            std::find(block.begin(), block.end(), echo) != block.end())
            return true;
    }
    return false;
}

// A UDP socket that sends test load from one driver's address.
class LoadSender {
  public:
    explicit LoadSender(const std::string& from) : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in local = peers::MakeAddress(from, 0);
        bound = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    }
    bool Bound() const { return bound; }
    bool Send(const std::string& to, uint16_t port) {
        const std::vector<char> load(kPayloadSize, 0x22);
        const sockaddr_in target = peers::MakeAddress(to, port);
        return ::sendto(fd.Get(), load.data(), load.size(), 0,
                        reinterpret_cast<const sockaddr*>(&target),
                        sizeof(target)) == static_cast<ssize_t>(load.size());
    }

  private:
    peers::Fd fd;
    bool bound = false;
};

enum class Ending { StopMessage, AnotherTest, ConnectionClosed, HostingStopped };

struct ReportRow {
    const char* name;
    int test;
    Ending ending;
};

void PrintTo(const ReportRow& row, std::ostream* out) {
    *out << row.name;
}

// A node hosting on the loopback of the test's node namespace.
class HostedNodeTest : public NetnsPairTest {
  protected:
    void SetUp() override {
        NetnsPairTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        inNode = std::make_unique<testsupport::EnterNamespace>(pair->NodeNs());
        ASSERT_TRUE(inNode->Ok());
        service = std::make_unique<NodeService>(observer);
        port = peers::FreePort(kNodeAddress);
        ASSERT_TRUE(service->Host(kNodeAddress, port));
    }
    void TearDown() override {
        if (service) {
            service->Stop();
            service->WaitUntilStopped();
        }
        service.reset();
        inNode.reset();
    }

    // Connects a driver from `address`, with its datagram endpoint there.
    void Connect(const std::string& address, peers::TcpConnection& peer,
                 std::unique_ptr<peers::UdpSink>& sink) {
        sink = std::make_unique<peers::UdpSink>(address, port);
        ASSERT_TRUE(sink->Bound());
        ASSERT_TRUE(peer.Connect(kNodeAddress, port, address));
    }

    LeavingObserver observer;
    std::unique_ptr<testsupport::EnterNamespace> inNode;
    std::unique_ptr<NodeService> service;
    uint16_t port = 0;
};

class NodeReportTest : public HostedNodeTest, public ::testing::WithParamInterface<ReportRow> {
  protected:
    void SetUp() override {
        HostedNodeTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        Connect(kPeerAddress, peer, sink);
    }

    std::unique_ptr<peers::UdpSink> sink;
    peers::TcpConnection peer;
};

TEST_P(NodeReportTest, ReportsRunFromTheTestMessageUntilTheTestEndsForTheNode) {
    const ReportRow& row = GetParam();
    const auto length = MakeLengthMessage(30);
    ASSERT_TRUE(peer.Send(Bytes(length.begin(), length.end())));
    for (int wait = 0; wait < 300 && service->TestSeconds() != 30; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(service->TestSeconds(), 30);
    ASSERT_TRUE(peer.Send({static_cast<uint8_t>(row.test)}));

    // Numbered from 1, each repeating every period before it (the copies
    // of each report are skipped).
    const auto first = NextReport(*sink, row.test, kPatienceMs);
    ASSERT_TRUE(first.has_value()) << "no report of test " << row.test;
    EXPECT_EQ(first->test, row.test);
    EXPECT_EQ(first->bytes.size(), first->sequence);
    const auto second = NextReport(*sink, row.test, kPatienceMs, first->sequence + 1);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->bytes.size(), second->sequence);
    EXPECT_EQ(second->BytesOf(first->sequence), first->BytesOf(first->sequence));

    // Once the node has acted on the ending, no report goes out any more.
    switch (row.ending) {
        case Ending::StopMessage:
            ASSERT_TRUE(peer.Send({kStopMessage}));
            ASSERT_TRUE(AwaitStreamEnd(peer));
            break;
        case Ending::AnotherTest:
            ASSERT_TRUE(peer.Send({TcpUpload}));
            ASSERT_TRUE(AwaitEcho(peer, TcpUpload));
            break;
        case Ending::ConnectionClosed:
            peer = peers::TcpConnection();
            ASSERT_TRUE(observer.AwaitLeft(1));
            break;
        case Ending::HostingStopped:
            service->Stop();
            service->WaitUntilStopped();
            break;
    }
    // What was sent before is read away.
    sink->Drain(300);
    EXPECT_FALSE(NextReport(*sink, row.test, kFirstReportMs).has_value()) << "reports go on";
}

INSTANTIATE_TEST_SUITE_P(
    Node, NodeReportTest,
    ::testing::Values(ReportRow{"udpUploadUntilStopMessage", UdpUpload, Ending::StopMessage},
                      ReportRow{"udpUploadUntilAnotherTest", UdpUpload, Ending::AnotherTest},
                      ReportRow{"udpUploadUntilConnectionClosed", UdpUpload,
                                Ending::ConnectionClosed},
                      ReportRow{"udpUploadUntilHostingStops", UdpUpload, Ending::HostingStopped}),
    [](const auto& info) { return std::string(info.param.name); });

// Two drivers on one machine, at two addresses, in UDP upload tests at the
// same time: each hears of its own load only, and the second's messages
// neither restart nor end the first's reports.
class NodeTwoDriversReportTest : public HostedNodeTest {
  protected:
    void SetUp() override {
        HostedNodeTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        Connect(kPeerAddress, peerA, sinkA);
        if (HasFatalFailure())
            return;
        Connect(kSecondPeerAddress, peerB, sinkB);
    }

    // Sends a LengthMessage and, once the node took it alone, a TestMessage,
    // as a driver does. The lengths differ so that the node's shared length
    // tells when this one was taken.
    void BeginTest(peers::TcpConnection& peer, uint16_t seconds, int test) {
        const auto length = MakeLengthMessage(seconds);
        ASSERT_TRUE(peer.Send(Bytes(length.begin(), length.end())));
        for (int wait = 0; wait < 1000 && service->TestSeconds() != seconds; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(service->TestSeconds(), seconds);
        ASSERT_TRUE(peer.Send({static_cast<uint8_t>(test)}));
    }

    std::unique_ptr<peers::UdpSink> sinkA, sinkB;
    peers::TcpConnection peerA, peerB;
};

TEST_F(NodeTwoDriversReportTest, EachDriversReportsCarryOnlyItsOwnBytes) {
    constexpr int kLoadA = 300;
    constexpr int kLoadB = 100;
    // The drivers' TCP acknowledgements to the node count too: a few dozen
    // bytes each, far fewer than one datagram of the other driver's load.
    constexpr uint64_t kAcknowledgements = 2000;
    constexpr int kWaitMs = kPatienceMs;

    BeginTest(peerA, 30, UdpUpload);
    ASSERT_FALSE(HasFatalFailure());
    const auto firstA = NextReport(*sinkA, UdpUpload, kWaitMs);
    ASSERT_TRUE(firstA.has_value()) << "no report for A";
    ASSERT_EQ(firstA->bytes.size(), firstA->sequence);

    // B's test begins B's reports and leaves A's running on.
    BeginTest(peerB, 31, UdpUpload);
    ASSERT_FALSE(HasFatalFailure());
    const auto firstB = NextReport(*sinkB, UdpUpload, kWaitMs);
    ASSERT_TRUE(firstB.has_value()) << "no report for B";
    EXPECT_EQ(firstB->bytes.size(), firstB->sequence);
    const auto afterBBegan = NextReport(*sinkA, UdpUpload, kWaitMs, firstA->sequence + 1);
    ASSERT_TRUE(afterBBegan.has_value()) << "B's test ended A's reports";

    LoadSender loadA(kPeerAddress), loadB(kSecondPeerAddress);
    ASSERT_TRUE(loadA.Bound() && loadB.Bound());
    for (int i = 0; i < kLoadA; ++i) {
        ASSERT_TRUE(loadA.Send(kNodeAddress, port));
        if (i % (kLoadA / kLoadB) == 0) {
            ASSERT_TRUE(loadB.Send(kNodeAddress, port));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }

    // Each driver's report soon holds all of its own load, and only that:
    // every period of its run so far, newest first.
    const auto settledA =
        ReportHolding(*sinkA, afterBBegan->sequence + 1, kLoadA * kLoadDatagramBytes);
    const auto settledB = ReportHolding(*sinkB, firstB->sequence + 1, kLoadB * kLoadDatagramBytes);
    ASSERT_TRUE(settledA.has_value()) << "A's reports stopped";
    ASSERT_TRUE(settledB.has_value()) << "B's reports stopped";
    EXPECT_EQ(settledA->bytes.size(), settledA->sequence) << "A's run was restarted";
    EXPECT_EQ(settledB->bytes.size(), settledB->sequence);
    EXPECT_GE(Total(*settledA), kLoadA * kLoadDatagramBytes);
    EXPECT_LE(Total(*settledA), kLoadA * kLoadDatagramBytes + kAcknowledgements);
    EXPECT_GE(Total(*settledB), kLoadB * kLoadDatagramBytes);
    EXPECT_LE(Total(*settledB), kLoadB * kLoadDatagramBytes + kAcknowledgements);

    // B's StopMessage ends B's reports only; A's go on, numbered on.
    ASSERT_TRUE(peerB.Send({kStopMessage}));
    ASSERT_TRUE(AwaitStreamEnd(peerB));
    const auto afterBStopped = NextReport(*sinkA, UdpUpload, kWaitMs, settledA->sequence + 2);
    ASSERT_TRUE(afterBStopped.has_value()) << "B's stop ended A's reports";
    EXPECT_EQ(afterBStopped->bytes.size(), afterBStopped->sequence);
    EXPECT_EQ(afterBStopped->BytesOf(settledA->sequence), settledA->BytesOf(settledA->sequence));
    EXPECT_LE(Total(*afterBStopped), kLoadA * kLoadDatagramBytes + kAcknowledgements);
    sinkB->Drain(300);
    EXPECT_FALSE(NextReport(*sinkB, UdpUpload, kFirstReportMs).has_value()) << "B's reports go on";
}

}  // namespace
