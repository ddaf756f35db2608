// The node's delivery reports, without a window: a NodeService hosting on
// the loopback of a test namespace, a plain TCP peer as the driver and a
// datagram socket where the driver's endpoint would be. Reports begin with a
// UDP upload test and end with whatever ends that test for the node. (Test 6
// is left to the routed series test: here its load would flood the socket.)
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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
// A node period is a second; the first report of a test comes at the end
// of the first period that closes after the test message.
constexpr int kFirstReportMs = 2500;

enum class Ending { StopMessage, AnotherTest, ConnectionClosed, HostingStopped };

struct ReportRow {
    const char* name;
    int test;
    Ending ending;
};

void PrintTo(const ReportRow& row, std::ostream* out) {
    *out << row.name;
}

class NodeReportTest : public NetnsPairTest, public ::testing::WithParamInterface<ReportRow> {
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
        sink = std::make_unique<peers::UdpSink>(kPeerAddress, port);
        ASSERT_TRUE(sink->Bound());
        ASSERT_TRUE(peer.Connect(kNodeAddress, port, kPeerAddress));
    }
    void TearDown() override {
        if (service) {
            service->Stop();
            service->WaitUntilStopped();
        }
        service.reset();
        sink.reset();
        inNode.reset();
    }

    // The next report within `ms`, skipping test load; nothing when none.
    std::optional<DeliveryReport> NextReport(int test, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::vector<char> datagram;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int length = sink->Receive(datagram, static_cast<int>(left.count()) + 1);
            if (IsDeliveryReportSize(length))
                return DecodeDeliveryReport(datagram.data(), length, test);
        }
        return std::nullopt;
    }

    QuietNodeObserver observer;
    std::unique_ptr<testsupport::EnterNamespace> inNode;
    std::unique_ptr<NodeService> service;
    std::unique_ptr<peers::UdpSink> sink;
    peers::TcpConnection peer;
    uint16_t port = 0;
};

TEST_P(NodeReportTest, ReportsRunFromTheTestMessageUntilTheTestEndsForTheNode) {
    const ReportRow& row = GetParam();
    const auto length = MakeLengthMessage(30);
    ASSERT_TRUE(peer.Send(Bytes(length.begin(), length.end())));
    for (int wait = 0; wait < 300 && service->TestSeconds() != 30; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(service->TestSeconds(), 30);
    ASSERT_TRUE(peer.Send({static_cast<uint8_t>(row.test)}));

    // Numbered from 1, each repeating the periods before it.
    const auto first = NextReport(row.test, kFirstReportMs);
    ASSERT_TRUE(first.has_value()) << "no report of test " << row.test;
    EXPECT_EQ(first->test, row.test);
    EXPECT_EQ(first->sequence, 1u);
    const auto second = NextReport(row.test, kFirstReportMs);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->sequence, 2u);
    EXPECT_EQ(second->BytesOf(1), first->BytesOf(1));

    switch (row.ending) {
        case Ending::StopMessage:
            ASSERT_TRUE(peer.Send({kStopMessage}));
            break;
        case Ending::AnotherTest:
            ASSERT_TRUE(peer.Send({TcpUpload}));
            break;
        case Ending::ConnectionClosed:
            peer = peers::TcpConnection();
            break;
        case Ending::HostingStopped:
            service->Stop();
            break;
    }
    // One report may have been on its way; after that, none.
    sink->Drain(300);
    EXPECT_FALSE(NextReport(row.test, kFirstReportMs).has_value()) << "reports go on";
}

INSTANTIATE_TEST_SUITE_P(
    Node, NodeReportTest,
    ::testing::Values(ReportRow{"udpUploadUntilStopMessage", UdpUpload, Ending::StopMessage},
                      ReportRow{"udpUploadUntilAnotherTest", UdpUpload, Ending::AnotherTest},
                      ReportRow{"udpUploadUntilConnectionClosed", UdpUpload,
                                Ending::ConnectionClosed},
                      ReportRow{"udpUploadUntilHostingStops", UdpUpload, Ending::HostingStopped}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
