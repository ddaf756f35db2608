// A driver that asks for tests and never reads beside one that runs its
// series: a NodeService hosting on the loopback of a test namespace, both
// drivers scripted over TCP. The stalling driver's connection is full (the
// node's load for it lies unread), so every echo the node owes it waits for
// load that is never taken in. That driver may delay only itself: the other
// driver's echoes come as fast as they do when it is alone, and Stop returns
// at once, reaches the other driver and ends hosting without waiting for the
// stalled one.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "../protocol/TestPeers.h"
#include "NodeNamespaceTest.h"
#include "NodeService.h"
#include "QuietNodeObserver.h"
#include "protocol/TestProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr const char* kNodeAddress = "127.0.0.1";
constexpr const char* kDriverAddress = "127.0.0.2";
constexpr const char* kStallerAddress = "127.0.0.3";
constexpr uint16_t kTestSeconds = 1;
// How long the scripted driver stays in each test before asking for the next.
constexpr Millis kTestHold{300};
// Patience for what must come, on a busy machine.
constexpr Millis kEchoPatience{8000};
// The stalled driver's echo waits up to 3 s for its load, each in turn; a
// node that makes the other driver wait for those misses these by seconds,
// and a busy machine stays well inside them.
constexpr Millis kEchoSlack{700};
// A TCP download that takes the generator over from the stalled driver's
// run must not wait out that run's send into its full connection (up to
// 200 ms) before its own load begins.
constexpr Millis kLoadStartSlack{60};
constexpr Millis kStopCallLimit{1000};
constexpr Millis kStopMessageLimit{1500};
// From Stop until every endpoint is stopped (the window's Host button and a
// headless node's exit wait for this).
constexpr Millis kHostingEndLimit{1000};

// The time hosting ended.
class StopWatchObserver : public QuietNodeObserver {
  public:
    void HostingStopped() override {
        std::lock_guard lock(mutex);
        stoppedAt = Clock::now();
        stopped.notify_all();
    }
    std::optional<Clock::time_point> WaitForStopped(Millis patience) {
        std::unique_lock lock(mutex);
        stopped.wait_for(lock, patience, [&] { return stoppedAt.has_value(); });
        return stoppedAt;
    }

  private:
    std::mutex mutex;
    std::condition_variable stopped;
    std::optional<Clock::time_point> stoppedAt;
};

// Everything the node sends a scripted driver, read as it comes: the time
// each message byte (an echo, the StopMessage) first arrives, and the first
// load byte after it. The node's load bytes (128 to 254) never match one.
class DriverReader {
  public:
    explicit DriverReader(peers::TcpConnection& connection)
        : connection(connection), thread([this](std::stop_token stop) { Read(stop); }) {}
    ~DriverReader() { thread.request_stop(); }

    void Forget() {
        std::lock_guard lock(mutex);
        arrivals.fill(std::nullopt);
        loadAfter.fill(std::nullopt);
    }
    std::optional<Clock::time_point> WaitFor(uint8_t tag, Millis patience) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, patience, [&] { return arrivals[tag].has_value(); });
        return arrivals[tag];
    }
    std::optional<Clock::time_point> WaitForLoadAfter(uint8_t tag, Millis patience) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, patience, [&] { return loadAfter[tag].has_value(); });
        return loadAfter[tag];
    }

  private:
    void Read(std::stop_token stop) {
        Bytes chunk;
        while (!stop.stop_requested()) {
            const int n = connection.Receive(chunk, 50);
            if (n == 0)
                return;
            const auto now = Clock::now();
            std::lock_guard lock(mutex);
            for (uint8_t byte : chunk) {
                if (byte <= UdpUploadDownload) {
                    if (!arrivals[byte])
                        arrivals[byte] = now;
                    lastMessage = byte;
                } else if (lastMessage && !loadAfter[*lastMessage]) {
                    loadAfter[*lastMessage] = now;
                }
            }
            arrived.notify_all();
        }
    }

    peers::TcpConnection& connection;
    std::mutex mutex;
    std::condition_variable arrived;
    std::array<std::optional<Clock::time_point>, UdpUploadDownload + 1> arrivals;
    std::array<std::optional<Clock::time_point>, UdpUploadDownload + 1> loadAfter;
    std::optional<uint8_t> lastMessage;
    std::jthread thread;
};

struct StallRow {
    const char* name;
    // What the stalled driver asks for, in turn, while it never reads.
    std::vector<uint8_t> asks;
    // The length of its TCP download: a short run fills its connection and
    // ends by itself before the other driver's series; a long one still
    // holds the generator, sending into that full connection, when the
    // other driver's TCP download takes it over.
    uint16_t stallerTestSeconds = kTestSeconds;
};

void PrintTo(const StallRow& row, std::ostream* out) {
    *out << row.name;
}

class NodeStallTest : public NodeNamespaceTest, public ::testing::WithParamInterface<StallRow> {
  protected:
    NodeStallTest() : NodeNamespaceTest(kNodeAddress) {}

    void SetUp() override {
        NodeNamespaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        service = std::make_unique<NodeService>(observer);
        ASSERT_TRUE(service->Host(kNodeAddress, port));
        // The datagram load of tests 5 and 6 lands here, unread.
        sink = std::make_unique<peers::UdpSink>(kDriverAddress, port);
        ASSERT_TRUE(sink->Bound());
        ASSERT_TRUE(driver.Connect(kNodeAddress, port, kDriverAddress));
        reader = std::make_unique<DriverReader>(driver);
        const auto length = MakeLengthMessage(kTestSeconds);
        ASSERT_TRUE(driver.Send(Bytes(length.begin(), length.end())));
    }
    void TearDown() override {
        asking.request_stop();
        if (asking.joinable())
            asking.join();
        // Gone, the stalled driver no longer holds the end of hosting up.
        staller.reset();
        if (service) {
            service->Stop();
            service->WaitUntilStopped();
        }
        reader.reset();
        service.reset();
        NodeNamespaceTest::TearDown();
    }

    struct SeriesTimes {
        // From each test message to its echo.
        std::vector<Millis> echoes;
        // From the TCP download's echo to its first load byte.
        Millis downloadStart{0};
    };

    // The six tests one after the other, as a driver runs them.
    SeriesTimes RunSeries() {
        SeriesTimes times;
        reader->Forget();
        for (uint8_t test = TcpUpload; test <= UdpUploadDownload; ++test) {
            const auto asked = Clock::now();
            EXPECT_TRUE(driver.Send({test}));
            const auto echo = reader->WaitFor(test, kEchoPatience);
            EXPECT_TRUE(echo) << "no echo of test " << int{test};
            times.echoes.push_back(
                std::chrono::duration_cast<Millis>(echo ? *echo - asked : Millis(kEchoPatience)));
            if (test == TcpDownload && echo) {
                const auto load = reader->WaitForLoadAfter(test, kEchoPatience);
                EXPECT_TRUE(load) << "no load in test 2";
                times.downloadStart =
                    std::chrono::duration_cast<Millis>(load ? *load - *echo : kEchoPatience);
            }
            std::this_thread::sleep_for(kTestHold);
        }
        return times;
    }

    // A driver with a small receive window that asks for a TCP download
    // and reads none of it, then asks for row.asks in turn until the test
    // ends, still reading nothing.
    void StartStaller(const StallRow& row) {
        staller = std::make_unique<peers::TcpConnection>();
        ASSERT_TRUE(staller->Connect(kNodeAddress, port, kStallerAddress, 4096));
        const auto length = MakeLengthMessage(row.stallerTestSeconds);
        ASSERT_TRUE(staller->Send(Bytes(length.begin(), length.end())));
        ASSERT_TRUE(staller->Send({TcpDownload}));
        // Its run fills the connection, then ends by itself, or goes on
        // sending into it.
        const bool runEnds = row.stallerTestSeconds == kTestSeconds;
        std::this_thread::sleep_for(runEnds ? Millis((kTestSeconds + 1) * 1000 + 500)
                                            : Millis(1000));
        if (row.asks.empty())
            return;
        asking = std::jthread([this, asks = row.asks](std::stop_token stop) {
            for (size_t sent = 0; sent < 2000 && !stop.stop_requested(); ++sent) {
                staller->Send({asks[sent % asks.size()]});
                std::this_thread::sleep_for(Millis(20));
            }
        });
        // Its first ask is being answered: the node waits for its load.
        std::this_thread::sleep_for(Millis(200));
    }

    StopWatchObserver observer;
    std::unique_ptr<NodeService> service;
    std::unique_ptr<peers::UdpSink> sink;
    peers::TcpConnection driver;
    std::unique_ptr<DriverReader> reader;
    std::unique_ptr<peers::TcpConnection> staller;
    std::jthread asking;
};

TEST_P(NodeStallTest, OtherDriversEchoesAndTheStopDoNotWaitForIt) {
    const SeriesTimes aloneTimes = RunSeries();
    StartStaller(GetParam());
    if (HasFatalFailure())
        return;
    const SeriesTimes besideTimes = RunSeries();
    const std::vector<Millis>& alone = aloneTimes.echoes;
    const std::vector<Millis>& beside = besideTimes.echoes;
    ASSERT_EQ(alone.size(), beside.size());
    RecordProperty("downloadStartMs",
                   std::to_string(aloneTimes.downloadStart.count()) + " alone, " +
                       std::to_string(besideTimes.downloadStart.count()) + " beside");
    EXPECT_LT(besideTimes.downloadStart, aloneTimes.downloadStart + kLoadStartSlack)
        << "test 2's load began " << besideTimes.downloadStart.count() << " ms after its echo ("
        << aloneTimes.downloadStart.count() << " ms alone)";
    for (size_t i = 0; i < alone.size(); ++i) {
        RecordProperty("test" + std::to_string(i + 1) + "EchoMs",
                       std::to_string(alone[i].count()) + " alone, " +
                           std::to_string(beside[i].count()) + " beside");
        EXPECT_LT(beside[i], alone[i] + kEchoSlack)
            << "test " << i + 1 << "'s echo came " << beside[i].count() << " ms after its message ("
            << alone[i].count() << " ms alone)";
    }

    const auto stopping = Clock::now();
    service->Stop();
    const auto stopCall = std::chrono::duration_cast<Millis>(Clock::now() - stopping);
    const auto stopMessage = reader->WaitFor(kStopMessage, kEchoPatience);
    ASSERT_TRUE(stopMessage) << "no StopMessage";
    const auto stopMessageAfter = std::chrono::duration_cast<Millis>(*stopMessage - stopping);
    RecordProperty("stopCallMs", std::to_string(stopCall.count()));
    RecordProperty("stopMessageMs", std::to_string(stopMessageAfter.count()));
    EXPECT_LT(stopCall, kStopCallLimit) << "Stop waited for the stalled driver";
    EXPECT_LT(stopMessageAfter, kStopMessageLimit)
        << "the StopMessage waited for the stalled driver's load";
    const auto stopped = observer.WaitForStopped(kEchoPatience);
    ASSERT_TRUE(stopped) << "hosting never ended";
    const auto hostingEnd = std::chrono::duration_cast<Millis>(*stopped - stopping);
    RecordProperty("hostingEndMs", std::to_string(hostingEnd.count()));
    EXPECT_LT(hostingEnd, kHostingEndLimit) << "the end of hosting waited for the stalled driver";
}

INSTANTIATE_TEST_SUITE_P(Stallers, NodeStallTest,
                         ::testing::Values(StallRow{"alternatesUploadTests",
                                                    {TcpUpload, UdpUpload}},
                                           StallRow{"repeatsUdpUpload", {UdpUpload}},
                                           StallRow{"holdsTheGeneratorStreaming", {}, 600}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
