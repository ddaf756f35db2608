// Faults between a window node in one test namespace and scripted drivers
// in the other: a driver that goes away in the middle of its run, and a Stop
// pressed while the node's own load fills a driver's connection.
#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../protocol/TestPeers.h"
#include "NetnsPair.h"
#include "NodeWindowDriver.h"
#include "NodeWindowNamespaceTest.h"
#include "protocol/LoadGenerator.h"
#include "protocol/TestProtocol.h"
#include "toolkit/Socket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using nodetest::NodeWindowDriver;
using testsupport::NetnsPair;

constexpr uint16_t kLongTestSeconds = 60;  // no run ends by itself here

class NodeFaultTest : public NodeWindowNamespaceTest {
  protected:
    void SetUp() override {
        NodeWindowNamespaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        window->PressHost(NetnsPair::kNodeAddress, port);
        ASSERT_TRUE(window->Hosts());
    }

    // A driver's connection from the driver's namespace, its test length
    // told and taken in by the node.
    std::unique_ptr<peers::TcpConnection> ConnectDriver() {
        testsupport::EnterNamespace inDriver(pair->DriverNs());
        auto driver = std::make_unique<peers::TcpConnection>();
        if (!inDriver.Ok() ||
            !driver->Connect(NetnsPair::kNodeAddress, port, NetnsPair::kDriverAddress))
            return nullptr;
        const auto length = MakeLengthMessage(kLongTestSeconds);
        driver->Send(Bytes(length.begin(), length.end()));
        // The node shows the count when it has taken the length in.
        const bool told = window->WaitForText(NodeMainDialog::kNumClientsText,
                                              QStringLiteral("%1 / 1").arg(++drivers));
        return told && window->Dialog().TestSeconds() == kLongTestSeconds ? std::move(driver)
                                                                          : nullptr;
    }
    // Asks for `test` and waits for its echo and the node's run.
    bool AskFor(peers::TcpConnection& driver, uint8_t test) {
        Bytes echo;
        if (!driver.Send({test}) || driver.Receive(echo, 3000, 1) != 1 || echo[0] != test)
            return false;
        // The echo goes out in the middle of the reaction; its run starts after.
        if (!nodetest::ProcessUntil([&] { return !window->Dialog().Service().IsReacting(); }, 3000))
            return false;
        return window->Dialog().Generator().IsRunning();
    }
    std::unique_ptr<peers::UdpSink> BindSink() {
        testsupport::EnterNamespace inDriver(pair->DriverNs());
        return std::make_unique<peers::UdpSink>(NetnsPair::kDriverAddress, port);
    }
    bool RunEndsWithin(int ms) {
        return nodetest::ProcessUntil([&] { return !window->Dialog().Generator().IsRunning(); },
                                      ms);
    }

    int drivers = 0;
};

struct GoneRow {
    const char* name;
    uint8_t test;
    bool askerLeaves;  // else the other, idle driver leaves
};

void PrintTo(const GoneRow& row, std::ostream* out) {
    *out << row.name;
}

class NodeDriverGoneTest : public NodeFaultTest, public ::testing::WithParamInterface<GoneRow> {};

TEST_P(NodeDriverGoneTest, RunEndsOnlyWhenItsDriverIsGone) {
    const GoneRow& row = GetParam();
    std::unique_ptr<peers::UdpSink> sink = BindSink();
    ASSERT_TRUE(sink->Bound());
    std::unique_ptr<peers::TcpConnection> asker = ConnectDriver();
    ASSERT_TRUE(asker);
    std::unique_ptr<peers::TcpConnection> other = ConnectDriver();
    ASSERT_TRUE(other);
    ASSERT_TRUE(AskFor(*asker, row.test));

    // The load flows before anybody leaves.
    std::vector<char> datagram;
    Bytes block;
    if (row.test == UdpDownload)
        ASSERT_EQ(sink->Receive(datagram, 1000), kPayloadSize);
    else
        ASSERT_GT(asker->Receive(block, 1000), 0);

    // The leaving driver's process dies: its kernel closes the connection.
    const auto left = Clock::now();
    if (row.askerLeaves)
        asker.reset();
    else
        other.reset();

    if (row.askerLeaves) {
        EXPECT_TRUE(RunEndsWithin(1000)) << "the node loads a driver that is gone";
        const double seconds = peers::SecondsSince(left);
        RecordProperty("runEndedAfterMs", std::to_string(static_cast<int>(seconds * 1000)));
        EXPECT_LT(seconds, 1.0);
        if (row.test == UdpDownload) {
            sink.reset();
            // Datagrams sent before the run ended may still be on their way
            // on a slow (sanitizer) build; with no socket bound they are
            // dropped. A fresh socket then holds only what comes later.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            sink = BindSink();
            ASSERT_TRUE(sink->Bound());
            EXPECT_LT(sink->Receive(datagram, 500), 0) << "datagrams still reach the address";
        }
    } else {
        EXPECT_FALSE(RunEndsWithin(1500)) << "another driver's leaving ended the run";
        if (row.test == UdpDownload) {
            sink.reset();  // a fresh socket holds only what comes from now on
            sink = BindSink();
            ASSERT_TRUE(sink->Bound());
            EXPECT_EQ(sink->Receive(datagram, 1000), kPayloadSize) << "the load stopped";
        } else {
            EXPECT_GT(asker->Receive(block, 1000), 0) << "the load stopped";
        }
    }
    EXPECT_EQ(window->Text(NodeMainDialog::kHostButton), QStringLiteral("Stop"));
}

INSTANTIATE_TEST_SUITE_P(Drivers, NodeDriverGoneTest,
                         ::testing::Values(GoneRow{"tcpDownloadAskerGone", TcpDownload, true},
                                           GoneRow{"udpDownloadAskerGone", UdpDownload, true},
                                           GoneRow{"tcpDownloadOtherGone", TcpDownload, false},
                                           GoneRow{"udpDownloadOtherGone", UdpDownload, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A driver's host switched off or cut off never closes its connection: the
// node must notice the silence and end the run it asked for.
TEST_F(NodeFaultTest, RunEndsWhenItsDriversHostFallsSilent) {
    std::unique_ptr<peers::UdpSink> sink = BindSink();
    ASSERT_TRUE(sink->Bound());
    std::unique_ptr<peers::TcpConnection> asker = ConnectDriver();
    ASSERT_TRUE(asker);
    ASSERT_TRUE(AskFor(*asker, UdpDownload));
    std::vector<char> datagram;
    ASSERT_EQ(sink->Receive(datagram, 1000), kPayloadSize);

    const auto cut = Clock::now();
    ASSERT_EQ(pair->Exec(pair->DriverNs(), "ip link set " + pair->DriverIf() + " down"), 0);
    const int limitMs = (Socket::kPeerSilenceSeconds + 5) * 1000;
    EXPECT_TRUE(RunEndsWithin(limitMs)) << "the node loads a host that is gone";
    const double seconds = peers::SecondsSince(cut);
    RecordProperty("runEndedAfterMs", std::to_string(static_cast<int>(seconds * 1000)));
    EXPECT_GE(seconds, Socket::kPeerIdleSeconds) << "a quiet connection was given up too early";
    EXPECT_EQ(window->Text(NodeMainDialog::kHostButton), QStringLiteral("Stop"));
}

// Reads a driver's stream the way the driver does (receives of up to 2048
// bytes) until the node closes it; remembers the last receive.
struct StreamEnd {
    size_t bytes = 0;
    Bytes lastReceive;
    bool closed = false;
};

StreamEnd ReadToTheEnd(peers::TcpConnection& driver, int quietMs) {
    StreamEnd end;
    Bytes chunk;
    for (;;) {
        const int n = driver.Receive(chunk, quietMs, 2048);
        if (n <= 0) {
            end.closed = n == 0;
            return end;
        }
        end.bytes += chunk.size();
        end.lastReceive = chunk;
    }
}

TEST_F(NodeFaultTest, StopUnderFullLoadReachesEveryDriverAndKeepsTheWindowFree) {
    // The loaded driver does not read until Stop is pressed: the node's load
    // fills its connection in both directions' buffers.
    std::unique_ptr<peers::TcpConnection> loaded = ConnectDriver();
    ASSERT_TRUE(loaded);
    std::vector<std::unique_ptr<peers::TcpConnection>> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(ConnectDriver());
        ASSERT_TRUE(idle.back());
    }
    ASSERT_TRUE(AskFor(*loaded, TcpDownload));
    nodetest::ProcessFor(1000);

    // The window's thread is watched by a timer while Stop runs.
    int longestGapMs = 0;
    auto lastTick = Clock::now();
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        longestGapMs = std::max(
            longestGapMs,
            static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTick).count()));
        lastTick = now;
    });
    ticker.start(10);
    nodetest::ProcessFor(50);
    longestGapMs = 0;
    lastTick = Clock::now();

    // The loaded driver takes in what the node queued for it at its own pace
    // once Stop is pressed, as a driver in its series does; the reader waits
    // ready, so that it starts at once.
    std::promise<void> stopPressed;
    StreamEnd loadedEnd;
    std::thread reader([&, pressedNow = stopPressed.get_future()]() mutable {
        pressedNow.wait();
        loadedEnd = ReadToTheEnd(*loaded, 5000);
    });
    const auto pressed = Clock::now();
    window->Control<QPushButton>(NodeMainDialog::kHostButton)->click();
    stopPressed.set_value();
    const double clickSeconds = peers::SecondsSince(pressed);
    EXPECT_FALSE(window->Dialog().Generator().IsRunning());
    // A second press while the stop waits for the loaded driver changes
    // nothing (the window's thread has not yet heard of the stop's end).
    window->Control<QPushButton>(NodeMainDialog::kHostButton)->click();
    EXPECT_TRUE(window->Dialog().IsHosting());
    const bool stopped =
        window->WaitForText(NodeMainDialog::kHostButton, QStringLiteral("Host"), 8000);
    reader.join();
    ticker.stop();
    RecordProperty("clickMs", std::to_string(static_cast<int>(clickSeconds * 1000)));
    RecordProperty("longestGapMs", std::to_string(longestGapMs));
    RecordProperty("loadedBytesAfterStop", std::to_string(loadedEnd.bytes));

    EXPECT_TRUE(stopped);
    EXPECT_LT(clickSeconds, 0.5) << "Stop held the window's thread";
    EXPECT_LT(longestGapMs, 500) << "the window's thread was blocked";
    for (auto& driver : idle) {
        bool closed = false;
        EXPECT_EQ(driver->ReadUntilQuiet(3000, &closed), Bytes{kStopMessage});
        EXPECT_TRUE(closed);
    }
    EXPECT_TRUE(loadedEnd.closed);
    EXPECT_GT(loadedEnd.bytes, 1u) << "no load was waiting for the loaded driver";
    // The driver recognises a StopMessage only in a receive of its own.
    EXPECT_EQ(loadedEnd.lastReceive, Bytes{kStopMessage});
    EXPECT_FALSE(window->Dialog().IsHosting());

    window->PressHost(NetnsPair::kNodeAddress, port);
    EXPECT_TRUE(window->Hosts()) << "hosting again after the stop";
    EXPECT_TRUE(nodetest::SeenBoxes().empty());
}

}  // namespace
