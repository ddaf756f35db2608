// The node's reactions to driver messages, row by row, on a real window
// hosting inside a test namespace and a plain TCP peer on its loopback.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../protocol/TestPeers.h"
#include "NetnsPair.h"
#include "NodeWindowDriver.h"
#include "NodeWindowNamespaceTest.h"
#include "protocol/LoadGenerator.h"
#include "protocol/TestProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nodetest::NodeWindowDriver;

constexpr const char* kNodeAddress = "127.0.0.1";
// The peer connects from a second loopback address, so that the node's
// datagram load (to the peer's address and the node's port) reaches a socket
// of the test and not the node's own endpoint.
constexpr const char* kPeerAddress = "127.0.0.2";

// The load that must reach the peer after the block: bytes on its TCP connection, datagrams at its
// sink, or neither of the two.
enum class Load { None, Stream, Datagram };

// One case of the table: what is sent and the state the node must be in afterwards. The rows are
// filled by position, so a field added or moved here shifts the values in each row below.
struct HandlerRow {
    const char* name;
    // Each of these goes through Deliver, so it must be a length message or one that the node
    // echoes; any other would fail there for want of an echo.
    std::vector<Bytes> before;  // messages whose reactions complete first
    Bytes block;                // the block under test, one send
    // The single byte the node sends back, or nullopt where silence or a close is expected.
    std::optional<uint8_t> answer;
    bool generatorRunning;
    Load load;
    // The test length the node holds after the block, whether the block set it or left it alone.
    uint16_t testSeconds;
    bool closed;
    const char* count;  // Num Clients shown with the rates zeroed, or nullptr: no text
};

class NodeHandlerTest : public NodeWindowNamespaceTest,
                        public ::testing::WithParamInterface<HandlerRow> {
  protected:
    NodeHandlerTest() : NodeWindowNamespaceTest(kNodeAddress) {}

    void SetUp() override {
        NodeWindowNamespaceTest::SetUp();
        // A fatal failure or a skip in the base's SetUp only returns from that function, so it has
        // to be asked for here before the window is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        window->PressHost(kNodeAddress, port);
        ASSERT_TRUE(window->Hosts()) << "hosting in the test namespace failed";
        // Bound before the peer connects, so that a datagram run has a receiver from its first
        // packet on.
        sink = std::make_unique<peers::UdpSink>(kPeerAddress, port);
        ASSERT_TRUE(sink->Bound());
        ASSERT_TRUE(peer.Connect(kNodeAddress, port, kPeerAddress));
    }
    void TearDown() override {
        // The window goes before the sink that receives its load, and both go before the base
        // tears down.
        window.reset();
        sink.reset();
        NodeWindowNamespaceTest::TearDown();
    }

    // Sends one message and waits until the node's reaction is over.
    void Deliver(const Bytes& message) {
        ASSERT_TRUE(peer.Send(message));
        if (message[0] == kLengthMessageTag) {
            ASSERT_TRUE(nodetest::ProcessUntil(
                [&] { return window->Dialog().TestSeconds() == ReadLength(message); }, 3000));
            return;
        }
        Bytes echo;
        ASSERT_EQ(peer.Receive(echo, 3000, 1), 1);
        ASSERT_EQ(echo[0], message[0]);
        AwaitReaction();
    }
    // The echo goes out in the middle of a reaction; its run starts after.
    void AwaitReaction() {
        ASSERT_TRUE(
            nodetest::ProcessUntil([&] { return !window->Dialog().Service().IsReacting(); }, 3000));
    }
    static uint16_t ReadLength(const Bytes& message) {
        char block[2048] = {};
        std::copy(message.begin(), message.end(), block);
        return ReadLengthMessage(block);
    }
    bool DatagramsArrive() {
        std::vector<char> datagram;
        return sink->Receive(datagram, 1000) == kPayloadSize;
    }
    bool DatagramsCease() {
        sink->Drain(200);
        std::vector<char> datagram;
        return sink->Receive(datagram, 300) < 0;
    }

    std::unique_ptr<peers::UdpSink> sink;
    peers::TcpConnection peer;
};

TEST_P(NodeHandlerTest, ReactsAsTheTableSays) {
    const HandlerRow& row = GetParam();
    for (const Bytes& message : row.before) {
        Deliver(message);
        if (HasFatalFailure())
            return;
    }
    nodetest::ProcessFor(50);
    window->TakeShown();

    ASSERT_TRUE(peer.Send(row.block));

    Bytes reply;
    if (row.answer) {
        ASSERT_EQ(peer.Receive(reply, 3000, 1), 1) << "no answer";
        EXPECT_EQ(reply[0], *row.answer);
    } else if (row.closed) {
        bool closed = false;
        EXPECT_TRUE(peer.ReadUntilQuiet(3000, &closed).empty()) << "a StopMessage is not answered";
        EXPECT_TRUE(closed) << "the connection stays open";
    } else {
        EXPECT_TRUE(peer.ReadUntilQuiet(300).empty()) << "an answer where none is due";
    }
    AwaitReaction();
    EXPECT_EQ(window->Dialog().TestSeconds(), row.testSeconds);
    EXPECT_EQ(window->Dialog().Generator().IsRunning(), row.generatorRunning);

    switch (row.load) {
        case Load::Stream: {
            size_t loaded = 0;
            Bytes load;
            while (loaded < static_cast<size_t>(kPayloadSize) && peer.Receive(load, 1000) > 0)
                loaded += load.size();
            EXPECT_GE(loaded, static_cast<size_t>(kPayloadSize)) << "no stream load";
            break;
        }
        case Load::Datagram:
            EXPECT_TRUE(DatagramsArrive()) << "no datagram load to the peer's address and port";
            break;
        case Load::None:
            EXPECT_TRUE(DatagramsCease()) << "datagram load goes on";
            if (!row.closed) {
                EXPECT_TRUE(peer.ReadUntilQuiet(200).empty()) << "stream load goes on";
            }
            break;
    }

    // The handler's text updates: the count, then both rates zeroed, posted
    // together; the meter posts only the two rates.
    nodetest::ProcessFor(100);
    const std::vector<nodetest::ShownText> shown = window->TakeShown();
    bool sawCount = false;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i].id != NodeMainDialog::kNumClientsText)
            continue;
        sawCount = true;
        ASSERT_TRUE(row.count) << "Num Clients changed to " << shown[i].text.toStdString();
        EXPECT_EQ(shown[i].text.toStdString(), row.count);
        ASSERT_LT(i + 2, shown.size());
        EXPECT_EQ(shown[i + 1].id, NodeMainDialog::kDownloadText);
        EXPECT_EQ(shown[i + 1].text, QStringLiteral("0"));
        EXPECT_EQ(shown[i + 2].id, NodeMainDialog::kUploadText);
        EXPECT_EQ(shown[i + 2].text, QStringLiteral("0"));
    }
    if (row.count) {
        EXPECT_TRUE(sawCount) << "Num Clients was not refreshed";
    }
}

// The tag 108, then the seconds with the low byte first: 5 + 0 * 256 = 5.
const Bytes kLength5 = {108, 5, 0};
const Bytes kUdpDownload = {5};

// A driver's TCP load (load bytes, 128 to 254) with `message` glued in at
// `at`.
Bytes AmongLoad(const Bytes& message, size_t at, size_t size = 1500) {
    Bytes block(size);
    for (size_t i = 0; i < size; ++i)
        block[i] = static_cast<uint8_t>(128 + (i * 37) % 127);
    block.insert(block.begin() + static_cast<std::ptrdiff_t>(at), message.begin(), message.end());
    return block;
}

// The expected state is the one the two earlier messages set up, so a block wrongly acted on
// shows: {108, 60, 0, 0} taken as a length would turn the 5 into 60, and four zeros taken as a
// stop would end the run.
HandlerRow Ignored(const char* name, Bytes block) {
    // Sent while a datagram run goes on: nothing may change.
    return {name,
            {kLength5, kUdpDownload},
            std::move(block),
            std::nullopt,
            true,
            Load::Datagram,
            5,
            false,
            nullptr};
}

INSTANTIATE_TEST_SUITE_P(
    Messages, NodeHandlerTest,
    ::testing::Values(
        HandlerRow{
            "length60", {}, {108, 60, 0}, std::nullopt, false, Load::None, 60, false, "1 / 1"},
        HandlerRow{
            "length300", {}, {108, 44, 1}, std::nullopt, false, Load::None, 300, false, "1 / 1"},
        HandlerRow{"lengthOneByte",
                   {{108, 60, 0}},
                   {108},
                   std::nullopt,
                   false,
                   Load::None,
                   0,
                   false,
                   "1 / 1"},
        HandlerRow{"lengthTwoBytes",
                   {{108, 60, 0}},
                   {108, 7},
                   std::nullopt,
                   false,
                   Load::None,
                   7,
                   false,
                   "1 / 1"},
        HandlerRow{"tcpUpload", {kLength5}, {1}, 1, false, Load::None, 5, false, nullptr},
        HandlerRow{"tcpUploadLeavesTheRun",
                   {kLength5, kUdpDownload},
                   {1},
                   1,
                   true,
                   Load::Datagram,
                   5,
                   false,
                   nullptr},
        HandlerRow{"tcpDownload", {kLength5}, {2}, 2, true, Load::Stream, 5, false, nullptr},
        HandlerRow{
            "tcpBoth", {kLength5, kUdpDownload}, {3}, 3, true, Load::Stream, 5, false, nullptr},
        HandlerRow{"udpUploadStopsTheRun",
                   {kLength5, kUdpDownload},
                   {4},
                   4,
                   false,
                   Load::None,
                   5,
                   false,
                   nullptr},
        HandlerRow{"udpDownload", {kLength5}, {5}, 5, true, Load::Datagram, 5, false, nullptr},
        HandlerRow{"udpBoth", {kLength5}, {6}, 6, true, Load::Datagram, 5, false, nullptr},
        HandlerRow{"stop",
                   {kLength5, kUdpDownload},
                   {0},
                   std::nullopt,
                   false,
                   Load::None,
                   5,
                   true,
                   "0 / 1"},
        HandlerRow{"stopBehindLoad",
                   {kLength5, kUdpDownload},
                   AmongLoad({0}, 1500),
                   std::nullopt,
                   false,
                   Load::None,
                   5,
                   true,
                   "0 / 1"},
        HandlerRow{"lengthAndTestGlued",
                   {kLength5},
                   {108, 60, 0, 1},
                   1,
                   false,
                   Load::None,
                   60,
                   false,
                   "1 / 1"},
        HandlerRow{"tcpDownloadBetweenLoad",
                   {kLength5},
                   AmongLoad({2}, 700),
                   2,
                   true,
                   Load::Stream,
                   5,
                   false,
                   nullptr},
        HandlerRow{"udpUploadBeforeLoad",
                   {kLength5, kUdpDownload},
                   AmongLoad({4}, 0),
                   4,
                   false,
                   Load::None,
                   5,
                   false,
                   nullptr},
        // 38600 s: both bytes of the length lie in the load range.
        HandlerRow{"lengthOfLoadRangeBytesBehindLoad",
                   {kLength5},
                   AmongLoad({108, 200, 150}, 1500),
                   std::nullopt,
                   false,
                   Load::None,
                   38600,
                   false,
                   "1 / 1"},
        HandlerRow{"tcpUploadBehindALoadByte",
                   {kLength5, kUdpDownload},
                   {0xC0, 1},
                   1,
                   true,
                   Load::Datagram,
                   5,
                   false,
                   nullptr},
        Ignored("loadOnly", AmongLoad({}, 0)), Ignored("first7", {7}),
        Ignored("first107", {107, 60, 0}), Ignored("first109", {109}), Ignored("first0x80", {0x80}),
        Ignored("first0xFF", {0xFF, 0xFF, 0xFF}),
        // Load whose bytes cover every value: nothing in it is a message.
        Ignored("anyValueLoadWithAStop", {0x5a, 0x11, 0x6c, 0x80, 0}),
        Ignored("anyValueLoadWithATestId", {0x5a, 2, 0x10, 0x20})),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
