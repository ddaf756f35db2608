#include "protocol/LoadGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestPeers.h"
#include "protocol/TestProtocol.h"
#include "toolkit/CClient.h"
#include "toolkit/CClientUDP.h"
#include "toolkit/CServer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kLoopback = "127.0.0.1";

// Payload bytes are load bytes (128 to 254), which no message begins with,
// so that a peer tells a message from the load it may arrive glued to.
bool AllPayloadBytes(const std::vector<uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b >= 128 && b <= 254; });
}
bool AllPayloadBytes(const std::vector<char>& bytes) {
    return AllPayloadBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// The node's configuration over a real server and datagram endpoint.
class NodeGeneratorTest : public ::testing::Test {
  protected:
    // A failed assertion here skips the test body, but TearDown still runs. The server is left
    // stopped, and a test that needs it starts it.
    void SetUp() override {
        ASSERT_TRUE(sink.Bound());
        ASSERT_TRUE(datagramEndpoint.Start(kLoopback, 0));
    }
    void TearDown() override {
        // The generator goes first, while the server and endpoint it sends through are still
        // running.
        generator.Stop(false);
        server.Stop();
        datagramEndpoint.Stop();
    }

    peers::UdpSink sink;
    CServer server;
    CClientUDP datagramEndpoint;
    // Declared last, so it is built after the server and endpoint it is given and destroyed before
    // them.
    LoadGenerator generator{server, datagramEndpoint};
};

// The expected seconds are testSeconds + 1 kept to 16 bits: 65534 gives 65535, and 65535 wraps
// around to 0.
struct SecondsRow {
    uint16_t testSeconds;
    uint16_t seconds;
};

class NodeSecondsTest : public NodeGeneratorTest,
                        public ::testing::WithParamInterface<SecondsRow> {};

TEST_P(NodeSecondsTest, RunLastsTestLengthPlusOneIn16Bits) {
    EXPECT_EQ(generator.Seconds(), 30) << "before the first Start";
    // Slot 0 of a stopped server: the run has no target and only waits.
    generator.Start(GetParam().testSeconds, 0, StreamMode, "", 0);
    // Read straight after Start, without waiting for the run, so even the row of 65535 seconds
    // takes no time. TearDown ends the run.
    EXPECT_EQ(generator.Seconds(), GetParam().seconds);
}

INSTANTIATE_TEST_SUITE_P(Lengths, NodeSecondsTest,
                         ::testing::Values(SecondsRow{0, 1}, SecondsRow{30, 31},
                                           SecondsRow{65534, 65535}, SecondsRow{65535, 0}),
                         [](const auto& info) {
                             return "length" + std::to_string(info.param.testSeconds);
                         });

TEST_F(NodeGeneratorTest, DatagramRunEndsByItselfAtTheDeadline) {
    const auto start = std::chrono::system_clock::now();
    generator.Start(0, 0, DatagramMode, kLoopback, sink.Port());  // 1 s

    std::vector<char> datagram;
    std::chrono::system_clock::time_point arrival;
    double first = -1, last = -1;
    int count = 0;
    bool sizesRight = true, bytesRight = true;
    while (sink.Receive(datagram, 500, &arrival) >= 0 &&
           std::chrono::system_clock::now() - start < std::chrono::seconds(5)) {
        const double now = std::chrono::duration<double>(arrival - start).count();
        if (first < 0)
            first = now;
        last = now;
        ++count;
        sizesRight = sizesRight && datagram.size() == kPayloadSize;
        bytesRight = bytesRight && AllPayloadBytes(datagram);
    }
    ASSERT_GT(count, 0);
    EXPECT_LT(first, 0.5);
    EXPECT_GE(last, 0.8) << "the run stopped well before its second was up";
    EXPECT_LT(last, 2.0) << "the run went on past its deadline";
    EXPECT_TRUE(sizesRight) << "every datagram is one 1000-byte block";
    EXPECT_TRUE(bytesRight) << "a payload byte outside 128 to 254";
    // Ended by itself: the flag stays set and the thread is still held.
    EXPECT_TRUE(generator.IsRunning());
    EXPECT_TRUE(generator.HoldsThread());
}

TEST_F(NodeGeneratorTest, LengthOf65535EndsBeforeTheFirstSend) {
    // 65535 + 1 wraps to 0 in 16 bits, so the deadline has already come when the run begins.
    generator.Start(65535, 0, DatagramMode, kLoopback, sink.Port());
    std::vector<char> datagram;
    EXPECT_LT(sink.Receive(datagram, 400), 0) << "a run of 0 seconds sent a datagram";
}

TEST_F(NodeGeneratorTest, ClosedSlotSendsNothingYetRunsUntilTheDeadline) {
    const uint16_t port = peers::FreePort();
    ASSERT_TRUE(server.Start(2, port));
    peers::TcpConnection first;
    ASSERT_TRUE(first.Connect(kLoopback, port));
    // Let the server place it in slot 0 before the second one comes.
    for (int i = 0; i < 200 && server.CountClients() < 1; ++i)
        WorkerThread::Sleep(5);
    ASSERT_EQ(server.CountClients(), 1);

    const Clock::time_point start = Clock::now();
    generator.Start(1, 1, StreamMode, "", 0);  // slot 1 is still free; 2 s
    std::vector<uint8_t> bytes;
    EXPECT_LT(first.Receive(bytes, 400), 0) << "load went to a slot other than the one asked";

    // A connection that fills slot 1 while the run still waits gets the load.
    peers::TcpConnection second;
    ASSERT_TRUE(second.Connect(kLoopback, port));
    std::vector<uint8_t> received;
    bool closed = false;
    while (peers::SecondsSince(start) < 1.5 && !closed) {
        std::vector<uint8_t> more = second.ReadUntilQuiet(100, &closed);
        received.insert(received.end(), more.begin(), more.end());
    }
    ASSERT_GE(received.size(), 2u * kPayloadSize);
    EXPECT_TRUE(AllPayloadBytes(received))
        << "a load byte outside 128 to 254 could read as a message";
    // Consecutive 1000-byte blocks carry the same payload.
    EXPECT_TRUE(std::equal(received.begin(), received.begin() + kPayloadSize,
                           received.begin() + kPayloadSize));

    // After the deadline (2 s after Start) nothing more comes.
    while (peers::SecondsSince(start) < 2.2)
        second.ReadUntilQuiet(100);
    second.ReadUntilQuiet(300);
    EXPECT_TRUE(second.ReadUntilQuiet(300).empty()) << "load kept coming after the deadline";
    EXPECT_TRUE(first.ReadUntilQuiet(50).empty());
}

// Slot 0 holds a driver that reads only when the test says so.
class NodeSlowReaderTest : public NodeGeneratorTest {
  protected:
    void SetUp() override {
        NodeGeneratorTest::SetUp();
        const uint16_t port = peers::FreePort();
        ASSERT_TRUE(server.Start(1, port));
        ASSERT_TRUE(driver.Connect(kLoopback, port, "", kDriverReceiveBuffer));
        for (int i = 0; i < 200 && server.CountClients() < 1; ++i)
            WorkerThread::Sleep(5);
        ASSERT_EQ(server.CountClients(), 1);
    }

    // Waits until the slot's send queue has stopped growing: the run's send
    // then waits for room the driver never makes.
    bool SendQueueFull() {
        int queued = -1;
        for (int i = 0; i < 100; ++i) {
            WorkerThread::Sleep(50);
            const int now = server.PendingSendBytes(0);
            if (now > 0 && now == queued)
                return true;
            queued = now;
        }
        return false;
    }

    static constexpr int kDriverReceiveBuffer = 64 * 1024;
    peers::TcpConnection driver;
};

enum class RunEnd { Stop, Replace };

class NodeRunEndTest : public NodeSlowReaderTest, public ::testing::WithParamInterface<RunEnd> {};

// Taking the generator over from a driver that does not read, or ending its
// run, must not wait out a send's timeout: another driver's test waits for
// it, and so does the end of hosting.
TEST_P(NodeRunEndTest, EndsAtOnceBesideADriverThatDoesNotRead) {
    constexpr int kRounds = 8;
    // A send to a full slot waits up to 200 ms; here, when it is not woken,
    // the run's end waits about 100 ms of it.
    constexpr double kAtOnceMs = 50;
    for (int round = 0; round < kRounds; ++round) {
        generator.Start(30, 0, StreamMode, "", 0);
        ASSERT_TRUE(SendQueueFull()) << "round " << round;
        const Clock::time_point start = Clock::now();
        if (GetParam() == RunEnd::Stop)
            generator.Stop(true);
        else
            generator.Start(30, 0, DatagramMode, kLoopback, sink.Port());
        const double tookMs = peers::SecondsSince(start) * 1000;
        EXPECT_LT(tookMs, kAtOnceMs) << "round " << round;
        generator.Stop(true);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, NodeRunEndTest, ::testing::Values(RunEnd::Stop, RunEnd::Replace),
                         [](const auto& info) {
                             return info.param == RunEnd::Stop ? "Stop" : "Replace";
                         });

// A send into a nearly full slot takes only part of the stream; the next one
// must go on inside the block, or the blocks the driver gets are no longer
// back to back.
TEST_F(NodeSlowReaderTest, BlocksStayBackToBackWhenTheDriverReadsSlowly) {
    // The first part-send comes once the slot's send queue and the driver's
    // receive buffer are full: about 4 MB here.
    constexpr size_t kEnough = 12u << 20;
    generator.Start(4, 0, StreamMode, "", 0);  // 5 s
    std::vector<uint8_t> received, chunk;
    const Clock::time_point start = Clock::now();
    while (received.size() < kEnough && peers::SecondsSince(start) < 4.5) {
        if (driver.Receive(chunk, 500, 16 * 1024) <= 0)
            break;
        received.insert(received.end(), chunk.begin(), chunk.end());
        WorkerThread::Sleep(1);
    }
    generator.Stop(true);
    ASSERT_GT(received.size(), kEnough / 2) << "too little load to fill the slot";
    size_t shifted = kPayloadSize;
    while (shifted < received.size() && received[shifted] == received[shifted - kPayloadSize])
        ++shifted;
    EXPECT_EQ(shifted, received.size())
        << "the block sequence broke at byte " << shifted << " of " << received.size();
}

// The driver's configuration: no deadline, stopped by its owner.
class DriverGeneratorTest : public ::testing::TestWithParam<LoadMode> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sink.Bound());
        ASSERT_TRUE(listener.Listening());
        ASSERT_TRUE(datagramEndpoint.Start(kLoopback, 0));
        // The listener must be listening before the client connects. The accepted connection is
        // the far end on which stream load is read.
        ASSERT_TRUE(client.Start(kLoopback, listener.Port()));
        peer = listener.Accept(2000);
        ASSERT_TRUE(peer.Valid());
    }
    void TearDown() override {
        generator.Stop(true);
        client.Stop();
        datagramEndpoint.Stop();
    }

    // Passes the sink's address in both modes. Stream load is looked for on the accepted
    // connection instead.
    void StartLoad() { generator.Start(GetParam(), kLoopback, sink.Port()); }
    // Waits until load arrives, then reads what is in flight until quiet.
    bool LoadArrives() {
        if (GetParam() == DatagramMode) {
            std::vector<char> datagram;
            return sink.Receive(datagram, 2000) == kPayloadSize;
        }
        std::vector<uint8_t> bytes;
        return peer.Receive(bytes, 2000) > 0;
    }
    // Counts datagrams in one mode and bytes in the other, so the result is only good for
    // comparing with 0.
    size_t DrainedAfterQuiet() {
        if (GetParam() == DatagramMode)
            return sink.Drain(300);
        return peer.ReadUntilQuiet(300).size();
    }

    peers::UdpSink sink;
    peers::TcpListener listener;
    peers::TcpConnection peer;
    CClient client;
    CClientUDP datagramEndpoint;
    LoadGenerator generator{client, datagramEndpoint};
};

TEST_P(DriverGeneratorTest, WaitingStopLeavesNoSendBehind) {
    StartLoad();
    ASSERT_TRUE(LoadArrives());
    generator.Stop(false);
    // Unlike a run that ends at its deadline, a stopped one clears the flag and gives up its
    // thread.
    EXPECT_FALSE(generator.IsRunning());
    EXPECT_FALSE(generator.HoldsThread());
    DrainedAfterQuiet();  // what was already on its way
    EXPECT_EQ(DrainedAfterQuiet(), 0u) << "the generator still sent after its stop returned";
}

TEST_P(DriverGeneratorTest, StartWhileSendingReplacesTheRun) {
    StartLoad();
    ASSERT_TRUE(LoadArrives());
    peers::UdpSink other;
    ASSERT_TRUE(other.Bound());
    // The second run uses datagrams whatever the parameter, so the stream case also covers a
    // change of mode.
    generator.Start(DatagramMode, kLoopback, other.Port());
    EXPECT_TRUE(generator.IsRunning());
    std::vector<char> datagram;
    ASSERT_EQ(other.Receive(datagram, 2000), kPayloadSize) << "the new run sends";
    // The replaced run has ended: its target falls silent.
    DrainedAfterQuiet();
    // Still reads the first run's target, not the new sink, which goes on receiving.
    EXPECT_EQ(DrainedAfterQuiet(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, DriverGeneratorTest, ::testing::Values(StreamMode, DatagramMode),
                         [](const auto& info) {
                             return info.param == StreamMode ? "Stream" : "Datagram";
                         });

}  // namespace
