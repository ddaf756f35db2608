// The series engine on its own, with no window and no Qt application: what
// it reports to its front-end, against a stand-in node on loopback. The
// meter's period is lengthened so that the test delivers every report.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeNode.h"
#include "NetnsPair.h"
#include "SeriesEngine.h"
#include "measure/TrafficMeter.h"
#include "protocol/DeliveryReport.h"
#include "protocol/TestProtocol.h"

using drivertest::FakeNode;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr unsigned kManualReports = 3600 * 1000;

struct Status {
    int test, download, upload;
    bool operator==(const Status&) const = default;
};

// Keeps everything the engine reports, from whichever thread.
class RecordingObserver : public SeriesObserver {
  public:
    void OnStartFailed(const std::string& caption, const std::string& text) override {
        std::lock_guard lock(mutex);
        failures.push_back(caption + ": " + text);
    }
    void OnTestCount(int count) override {
        std::lock_guard lock(mutex);
        testCount = count;
    }
    void OnTestStarted(uint64_t, int test) override {
        Add([&] { started.push_back(test); });
    }
    void OnTestEnded(uint64_t, int test) override {
        if (onTestEnded)
            onTestEnded(test);
    }
    void OnStatus(uint64_t, int test, int download, int upload) override {
        Add([&] { statuses.push_back({test, download, upload}); });
    }
    void OnRedrawWanted() override {
        if (onRedraw)
            onRedraw();
    }
    void OnSeriesEnded(SeriesEnd why) override {
        Add([&] { ends.push_back(why); });
        if (onSeriesEnded)
            onSeriesEnded(why);
    }
    void OnCaptureDrops(uint64_t drops) override {
        Add([&] { lastDrops = drops; });
    }
    void OnUploadDelivery(uint64_t, const UploadDelivery& delivery) override {
        Add([&] { deliveries.push_back(delivery); });
    }
    void OnOtherTraffic(uint64_t, int test, int download, int upload) override {
        Add([&] { otherTraffic.push_back({test, download, upload}); });
    }

    template <typename Pred>
    bool WaitFor(Pred pred, int ms = 3000) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> failures;
    std::vector<int> started;
    std::vector<Status> statuses;
    std::vector<SeriesEnd> ends;
    int testCount = -1;
    uint64_t lastDrops = 0;
    std::vector<UploadDelivery> deliveries;
    std::vector<Status> otherTraffic;  // per period, as OnOtherTraffic gave it
    // Runs on the reporting thread when a test has ended, before the engine
    // acts on the end: a stand-in for a node message arriving just then.
    std::function<void(int)> onTestEnded;
    // Runs on the requesting thread at each redraw request, with no lock of
    // the engine held: it may read the records as the graph would.
    std::function<void()> onRedraw;
    // Runs on the stopping thread as the series ends, inside its stop steps.
    std::function<void(SeriesEnd)> onSeriesEnded;

  private:
    template <typename Fn>
    void Add(Fn fn) {
        std::lock_guard lock(mutex);
        fn();
        changed.notify_all();
    }
};

class SeriesEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT();  // capture on loopback
        engine = std::make_unique<SeriesEngine>(observer);
        engine->meterPeriodMs = kManualReports;
        node = std::make_unique<FakeNode>();
        ASSERT_NE(node->Port(), 0);
    }
    void TearDown() override {
        engine.reset();
        node.reset();
    }

    SeriesSettings Settings(std::vector<int> tests, std::string seconds) {
        return {"127.0.0.1", "127.0.0.1", node->Port(), std::move(seconds), std::move(tests)};
    }
    void Echo(int test) {
        // The node answers on the connection it has taken: until it has read
        // something from it, it may not have, and the echo would go nowhere.
        ASSERT_TRUE(Poll([&] { return !node->Messages().empty() || node->LoadBytes() > 0; }))
            << "the node never took the connection";
        const size_t seen = Started().size();
        // The stand-in accepts on its own thread, which a busy machine may
        // not have run yet when Start returns; an echo sent before would go
        // nowhere.
        ASSERT_TRUE(node->WaitForConnection());
        node->Send(static_cast<uint8_t>(test));
        ASSERT_TRUE(observer.WaitFor([&] { return observer.started.size() > seen; }));
        // The test is reported started before its generator starts.
        if (DriverSends(test)) {
            ASSERT_TRUE(Poll([&] { return engine->IsGeneratorRunning(); }));
        }
    }
    static bool Poll(const std::function<bool()>& condition) {
        for (int tries = 0; tries < 1500 && !condition(); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return condition();
    }
    std::vector<int> Started() {
        std::lock_guard lock(observer.mutex);
        return observer.started;
    }
    std::vector<SeriesEnd> Ends() {
        std::lock_guard lock(observer.mutex);
        return observer.ends;
    }
    bool AllStopped() {
        return !engine->IsCaptureRunning() && !engine->IsDatagramEndpointStarted() &&
               !engine->IsStreamClientConnected() && !engine->IsMeterRunning() &&
               !engine->IsGeneratorRunning();
    }

    RecordingObserver observer;
    std::unique_ptr<SeriesEngine> engine;
    std::unique_ptr<FakeNode> node;
};

TEST_F(SeriesEngineTest, ReportsTheSeriesFromStartToFinish) {
    ASSERT_TRUE(engine->Start(Settings({5, 2}, "2")));
    EXPECT_EQ(observer.testCount, 2);
    ASSERT_TRUE(node->WaitForMessages(2));
    EXPECT_EQ(node->Messages()[0], (Bytes{108, 2, 0}));
    EXPECT_EQ(node->Messages()[1], (Bytes{2}));

    Echo(2);
    engine->OnMeterReport(DataBytes, 3000.0f, 0.0f);
    engine->OnMeterReport(DataBytes, 4000.0f, 0.0f);
    {
        std::lock_guard lock(observer.mutex);
        EXPECT_EQ(observer.statuses, (std::vector<Status>{{2, 3, 0}, {2, 4, 0}}));
    }
    // The end of test 2 asks for test 5 once the connection has been quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    engine->OnMeterReport(DataBytes, 0.0f, 0.0f);
    ASSERT_TRUE(node->WaitForMessages(3));
    EXPECT_EQ(node->Messages()[2], (Bytes{5}));
    Echo(5);
    engine->OnMeterReport(DataBytes, 6000.0f, 0.0f);
    engine->OnMeterReport(DataBytes, 7000.0f, 0.0f);
    engine->OnMeterReport(DataBytes, 0.0f, 0.0f);  // ends the last test

    EXPECT_EQ(Ends(), (std::vector<SeriesEnd>{SeriesEnd::Finished}));
    EXPECT_EQ(Started(), (std::vector<int>{2, 5}));
    EXPECT_EQ(observer.testCount, 0);
    EXPECT_EQ(engine->Record(2).download, (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(engine->Record(5).download, (std::vector<int32_t>{6, 7}));
    EXPECT_EQ(engine->Record(5).max, 7);
    engine->WaitForStop();
    EXPECT_TRUE(AllStopped());
    EXPECT_FALSE(engine->SeriesRunning());
    ASSERT_TRUE(node->WaitForMessages(4));
    EXPECT_EQ(node->Messages()[3], (Bytes{0}));
}

TEST_F(SeriesEngineTest, NodeClosingTheConnectionEndsTheSeriesKeepingSamples) {
    ASSERT_TRUE(engine->Start(Settings({2, 5}, "30")));
    Echo(2);
    engine->OnMeterReport(DataBytes, 4000.0f, 0.0f);
    engine->OnMeterReport(DataBytes, 6000.0f, 0.0f);
    node->CloseConnection();
    ASSERT_TRUE(node->WaitForClose());
    // The connection's end is acted on as it arrives, with no report.
    ASSERT_TRUE(observer.WaitFor([&] { return !observer.ends.empty(); }));

    EXPECT_EQ(Ends(), (std::vector<SeriesEnd>{SeriesEnd::ConnectionClosed}));
    EXPECT_FALSE(engine->SeriesRunning());
    engine->WaitForStop();
    EXPECT_TRUE(AllStopped());
    EXPECT_EQ(engine->Record(2).download, (std::vector<int32_t>{4, 6}));
    EXPECT_EQ(observer.testCount, 0);

    // A later report changes nothing.
    engine->OnMeterReport(DataBytes, 9000.0f, 0.0f);
    EXPECT_EQ(engine->Record(2).download.size(), 2u);
    EXPECT_EQ(Ends().size(), 1u);
}

struct ConnectionEndRow {
    const char* name;
    uint8_t load;   // the byte of the TCP load in front, in the same block; 0: none
    bool stopLast;  // a StopMessage as the block's last byte
    bool reset;     // the node resets the connection instead of closing it
    SeriesEnd expected;
};

// Load of a node whose load bytes cover every value, and a load byte.
constexpr uint8_t kAnyValue = 0x5a;
constexpr uint8_t kLoadByte = 0xc3;

void PrintTo(const ConnectionEndRow& row, std::ostream* out) {
    *out << row.name;
}

class ConnectionEndTest : public SeriesEngineTest,
                          public ::testing::WithParamInterface<ConnectionEndRow> {};

// The node's last block and the end of its connection arrive together while
// meter reports race on their own thread: a StopMessage among what came
// before the end is a stop, whether it came alone or glued to the TCP load
// of a driver that read too slowly to take it alone; without it, the end is
// a closed connection. Either way the end is acted on at once and once.
TEST_P(ConnectionEndTest, WhatCameBeforeTheEndDecidesHowTheSeriesEnded) {
    const ConnectionEndRow& row = GetParam();
    ASSERT_TRUE(engine->Start(Settings({2}, "65535")));
    Echo(2);
    Bytes lastBlock;
    if (row.load != 0)
        lastBlock.assign(3 * kPayloadSize, row.load);
    if (row.stopLast)
        lastBlock.push_back(kStopMessage);

    engine->OnMeterReport(DataBytes, 1000.0f, 0.0f);
    std::atomic<bool> racing{true};
    std::thread meter([&] {
        while (racing.load()) {
            engine->OnMeterReport(DataBytes, 1000.0f, 0.0f);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    node->SendAndEnd(lastBlock, row.reset);
    const bool ended = observer.WaitFor([&] { return !observer.ends.empty(); });
    racing = false;
    meter.join();
    ASSERT_TRUE(ended) << "the end of the connection was not acted on";

    engine->WaitForStop();
    EXPECT_EQ(Ends(), (std::vector<SeriesEnd>{row.expected}));
    EXPECT_TRUE(AllStopped());
    EXPECT_FALSE(engine->Record(2).download.empty()) << "the samples are kept";
}

INSTANTIATE_TEST_SUITE_P(
    Engine, ConnectionEndTest,
    ::testing::Values(
        ConnectionEndRow{"stopAlone", 0, true, false, SeriesEnd::NodeStopped},
        ConnectionEndRow{"stopGluedToLoad", kAnyValue, true, false, SeriesEnd::NodeStopped},
        ConnectionEndRow{"stopGluedToLoadThenReset", kAnyValue, true, true, SeriesEnd::NodeStopped},
        ConnectionEndRow{"stopGluedToLoadBytes", kLoadByte, true, false, SeriesEnd::NodeStopped},
        ConnectionEndRow{"stopGluedToLoadBytesThenReset", kLoadByte, true, true,
                         SeriesEnd::NodeStopped},
        ConnectionEndRow{"stopAloneThenReset", 0, true, true, SeriesEnd::NodeStopped},
        ConnectionEndRow{"loadThenClose", kAnyValue, false, false, SeriesEnd::ConnectionClosed},
        ConnectionEndRow{"loadThenReset", kAnyValue, false, true, SeriesEnd::ConnectionClosed},
        ConnectionEndRow{"loadBytesThenClose", kLoadByte, false, false,
                         SeriesEnd::ConnectionClosed},
        ConnectionEndRow{"closeAlone", 0, false, false, SeriesEnd::ConnectionClosed}),
    [](const auto& info) { return std::string(info.param.name); });

struct EndRow {
    const char* name;
    SeriesEnd expected;
};

class SeriesEndTest : public SeriesEngineTest, public ::testing::WithParamInterface<EndRow> {};

// Every way a running series ends reaches the front-end once, with its reason.
TEST_P(SeriesEndTest, EachEndIsReportedOnceWithItsReason) {
    ASSERT_TRUE(engine->Start(Settings({4, 6}, "30")));
    Echo(4);
    EXPECT_TRUE(engine->IsGeneratorRunning());
    switch (GetParam().expected) {
        case SeriesEnd::Stopped:
            engine->Stop();
            break;
        case SeriesEnd::NodeStopped:
            node->Send(0);
            ASSERT_TRUE(observer.WaitFor([&] { return !observer.ends.empty(); }));
            break;
        default:
            FAIL() << "no such row";
    }
    engine->WaitForStop();
    EXPECT_EQ(Ends(), (std::vector<SeriesEnd>{GetParam().expected}));
    EXPECT_TRUE(AllStopped());
}

INSTANTIATE_TEST_SUITE_P(Engine, SeriesEndTest,
                         ::testing::Values(EndRow{"stop", SeriesEnd::Stopped},
                                           EndRow{"node_stopped", SeriesEnd::NodeStopped}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stop (Stop button, a signal) meets a series that is ending or has ended
// by itself: the reason it ended with stays, reported once; and a stop that
// finds every test run to its end (only the report that would end the
// series is missing) records the series as finished.
enum class Lead {
    MeterEnds,            // the report after the last sample ends it
    MeterEndsDuringStop,  // the same, with the stop asked for during its stop steps
    NodeStops,            // the node's StopMessage
    ConnectionCloses,     // the node's connection ends without one
    AllSamplesTaken,      // the last sample is in; its ending report is not
    OneSampleShort,       // the last test lacks a sample
    TestToCome,           // the first test has all its samples, the next is to come
};

struct EndRaceRow {
    const char* name;
    std::vector<int> tests;
    Lead lead;
    SeriesEnd expected;
    size_t samples;  // recorded in the test that ran last
};

void PrintTo(const EndRaceRow& row, std::ostream* out) {
    *out << row.name;
}

class SeriesEndRaceTest : public SeriesEngineTest,
                          public ::testing::WithParamInterface<EndRaceRow> {
  protected:
    uint64_t ReceivedBytes() {
        uint64_t bytes = node->LoadBytes();
        for (const Bytes& message : node->Messages())
            bytes += message.size();
        return bytes;
    }
    static bool WaitUntil(const std::function<bool()>& condition, int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!condition() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return condition();
    }
    // One period's report: upload bytes in the tests where the driver sends.
    void Report() {
        const int test = engine->CurrentTest();
        engine->OnMeterReport(DataBytes, 3000.0f, DriverSends(test) ? 5000.0f : 0.0f);
    }
    // The tests (ascending, as they run) before `last` run to their end,
    // `last` starts. Each echo goes once the stand-in node has read what
    // asked for it (its bytes: a busy machine may glue the driver's
    // messages into one block); the driver takes an echo whenever it comes.
    void RunTo(const std::vector<int>& tests, size_t last) {
        ASSERT_TRUE(WaitUntil([this] { return ReceivedBytes() >= 4; }, 10000));
        for (size_t index = 0; index <= last; ++index) {
            Echo(tests[index]);
            if (index == last)
                return;
            Report();
            Report();
            // The connection is quiet (the stand-in node sends no load), so
            // the ending report asks for the next test at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(350));
            Report();
        }
    }
};

TEST_P(SeriesEndRaceTest, AStopKeepsTheReasonTheSeriesEndedWith) {
    const EndRaceRow& row = GetParam();
    ASSERT_TRUE(engine->Start(Settings(row.tests, "2")));
    RunTo(row.tests, row.lead == Lead::TestToCome ? 0 : row.tests.size() - 1);
    ASSERT_FALSE(HasFatalFailure());
    // The period that holds a UDP upload test's echo is its lead-in, no second.
    if (IsReportedTest(engine->CurrentTest()))
        Report();
    std::future<void> stopDuringEnd;
    std::atomic<bool> stopAsked{false};
    switch (row.lead) {
        case Lead::MeterEndsDuringStop:
            // Once: a second end, reported by that very stop, is the fault.
            observer.onSeriesEnded = [this, &stopDuringEnd, &stopAsked](SeriesEnd) {
                if (!stopAsked.exchange(true))
                    stopDuringEnd = std::async(std::launch::async, [this] { engine->Stop(); });
            };
            [[fallthrough]];
        case Lead::MeterEnds:
            Report();
            Report();
            Report();  // ends the series
            ASSERT_EQ(Ends().size(), 1u);
            break;
        case Lead::NodeStops:
            Report();
            node->Send(kStopMessage);
            ASSERT_TRUE(observer.WaitFor([&] { return !observer.ends.empty(); }));
            break;
        case Lead::ConnectionCloses:
            Report();
            node->CloseConnection();
            // The end is acted on on the stream client's thread, which
            // reports it inside its stop steps, after the client let go.
            ASSERT_TRUE(observer.WaitFor([&] { return !observer.ends.empty(); }));
            Report();
            break;
        case Lead::AllSamplesTaken:
        case Lead::TestToCome:
            Report();
            Report();
            break;
        case Lead::OneSampleShort:
            Report();
            break;
    }
    engine->Stop();
    if (stopDuringEnd.valid())
        stopDuringEnd.get();
    observer.onSeriesEnded = nullptr;
    engine->WaitForStop();

    EXPECT_EQ(Ends(), (std::vector<SeriesEnd>{row.expected}));
    EXPECT_TRUE(AllStopped());
    const int last = engine->CurrentTest();
    const TestResult record = engine->Record(last);
    EXPECT_EQ(DriverSends(last) ? record.upload.size() : record.download.size(), row.samples)
        << "the samples are kept";
}

INSTANTIATE_TEST_SUITE_P(
    Engine, SeriesEndRaceTest,
    ::testing::Values(
        EndRaceRow{"finishedThenStopped", {2}, Lead::MeterEnds, SeriesEnd::Finished, 2},
        EndRaceRow{"stoppedWhileFinishing", {2}, Lead::MeterEndsDuringStop, SeriesEnd::Finished, 2},
        EndRaceRow{"nodeStoppedThenStopped", {2}, Lead::NodeStops, SeriesEnd::NodeStopped, 1},
        EndRaceRow{"connectionClosedThenStopped",
                   {2},
                   Lead::ConnectionCloses,
                   SeriesEnd::ConnectionClosed,
                   1},
        EndRaceRow{"stoppedAfterTheLastSample", {2}, Lead::AllSamplesTaken, SeriesEnd::Finished, 2},
        EndRaceRow{"stoppedAfterTheLastSampleOfTwoTests",
                   {1, 2},
                   Lead::AllSamplesTaken,
                   SeriesEnd::Finished,
                   2},
        EndRaceRow{
            "stoppedAfterTheLastUploadSecond", {4}, Lead::AllSamplesTaken, SeriesEnd::Finished, 2},
        EndRaceRow{"stoppedOneSampleShort", {2}, Lead::OneSampleShort, SeriesEnd::Stopped, 1},
        EndRaceRow{"stoppedWithATestToCome", {2, 5}, Lead::TestToCome, SeriesEnd::Stopped, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The echo of the next test comes between the report's decision that a
// test ended and its actions: the new test's generator keeps running, and
// its test message does not go out again (a second echo would skip a test).
TEST_F(SeriesEngineTest, AnEchoArrivingAsATestEndsKeepsTheNextTestRunning) {
    ASSERT_TRUE(engine->Start(Settings({1, 4, 5}, "1")));
    Echo(1);
    engine->OnMeterReport(DataBytes, 0.0f, 5000.0f);
    const size_t sent = node->Messages().size();
    observer.onTestEnded = [this](int test) {
        if (test != 1)
            return;
        const char echo = 4;
        engine->OnNodeMessage(&echo, 1);
    };
    engine->OnMeterReport(DataBytes, 0.0f, 0.0f);  // ends test 1
    observer.onTestEnded = nullptr;

    EXPECT_EQ(engine->CurrentTest(), 4);
    EXPECT_TRUE(engine->IsGeneratorRunning()) << "test 4's generator was stopped";
    EXPECT_EQ(engine->PendingTests(), (std::vector<int>{5}));
    // Small blocks of test 1's load count as messages too: look for a 4.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto messages = node->Messages();
    EXPECT_EQ(std::count(messages.begin() + sent, messages.end(), Bytes{4}), 0)
        << "test 4 was asked for again";
}

struct NodeBlocksRow {
    const char* name;
    std::vector<Bytes> blocks;  // sent one after another, each in one send
    std::vector<int> started;   // the tests they start
};

void PrintTo(const NodeBlocksRow& row, std::ostream* out) {
    *out << row.name;
}

class NodeBlocksTest : public SeriesEngineTest,
                       public ::testing::WithParamInterface<NodeBlocksRow> {};

// Echoes among the node's TCP load, in blocks of any size, start their
// tests; the load starts none. An echo of test 5 behind the blocks shows
// that all of them have been read; it goes again while it has not started
// its test, since a receive may glue it to load that hides it.
TEST_P(NodeBlocksTest, OnlyTheEchoesAmongTheLoadStartTests) {
    ASSERT_TRUE(engine->Start(Settings({2, 5}, "65535")));
    ASSERT_TRUE(node->WaitForConnection());
    for (const Bytes& block : GetParam().blocks)
        node->Send(block);
    const auto fiveStarted = [&] {
        return !observer.started.empty() && observer.started.back() == UdpDownload;
    };
    bool started = false;
    for (int tries = 0; tries < 15 && !started; ++tries) {
        node->Send(static_cast<uint8_t>(UdpDownload));
        started = observer.WaitFor(fiveStarted, 200);
    }
    ASSERT_TRUE(started) << "the echo behind the blocks was never read";
    std::vector<int> expected = GetParam().started;
    expected.push_back(UdpDownload);
    EXPECT_EQ(Started(), expected);
}

Bytes NodeLoad(size_t size) {
    Bytes load(size);
    for (size_t i = 0; i < size; ++i)
        load[i] = static_cast<uint8_t>(128 + (i * 53) % 127);
    return load;
}

Bytes Glued(const Bytes& before, uint8_t message, const Bytes& after) {
    Bytes block = before;
    block.push_back(message);
    block.insert(block.end(), after.begin(), after.end());
    return block;
}

INSTANTIATE_TEST_SUITE_P(
    Engine, NodeBlocksTest,
    ::testing::Values(
        NodeBlocksRow{"loadInBlocksOfEverySize",
                      {NodeLoad(1), NodeLoad(2), NodeLoad(3), NodeLoad(64000)},
                      {}},
        NodeBlocksRow{"echoBehindLoad", {Glued(NodeLoad(3000), TcpDownload, {})}, {TcpDownload}},
        NodeBlocksRow{"echoBeforeLoad", {Glued({}, TcpDownload, NodeLoad(3000))}, {TcpDownload}},
        NodeBlocksRow{"echoBetweenShortLoad",
                      {NodeLoad(2), Glued(NodeLoad(1), TcpDownload, NodeLoad(1))},
                      {TcpDownload}},
        // Load of a node whose load bytes cover every value: nothing in it
        // is taken, though it holds a test id.
        NodeBlocksRow{"anyValueLoadWithATestId", {{0x5a, TcpDownload, 0x11, 0x5a}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The node answers a test message sent again while its first echo was on
// its way: the second echo starts nothing and skips no test.
TEST_F(SeriesEngineTest, ASecondEchoOfTheRunningTestSkipsNoTest) {
    ASSERT_TRUE(engine->Start(Settings({2, 3, 5}, "1")));
    Echo(2);
    const char echo = 2;
    engine->OnNodeMessage(&echo, 1);
    EXPECT_EQ(engine->CurrentTest(), 2);
    EXPECT_EQ(engine->PendingTests(), (std::vector<int>{5, 3}));
    EXPECT_EQ(Started(), (std::vector<int>{2}));
}

// The engine goes (its window closes) while the meter's report is ending an
// upload test: the report's actions on the generator, the stream client and
// the meter must find them all still there, or do nothing.
TEST_F(SeriesEngineTest, DestroyingTheEngineAsAReportEndsAnUploadTestIsSafe) {
    engine->meterPeriodMs = 20;
    std::mutex reached;
    std::condition_variable reachedChanged;
    bool inReport = false;
    // Set before the meter runs: its thread reads the hook at every test end.
    observer.onTestEnded = [&](int) {
        {
            std::lock_guard lock(reached);
            inReport = true;
        }
        reachedChanged.notify_all();
        // The destructor runs meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    };
    ASSERT_TRUE(engine->Start(Settings({1, 4}, "1")));
    Echo(1);
    {
        std::unique_lock lock(reached);
        ASSERT_TRUE(
            reachedChanged.wait_for(lock, std::chrono::seconds(3), [&] { return inReport; }));
    }
    engine.reset();
    EXPECT_TRUE(node->WaitForClose());
}

// The meter's own periods: what else the interface carried in a period is
// reported with its status, and a recorded second keeps exactly the figures
// of its own period, in order, one per second (other programs' traffic on
// loopback may add to them; the datagrams handed in here land in one of the
// test's seconds).
TEST_F(SeriesEngineTest, ASecondsOtherTrafficLandsInThatSecondsRecord) {
    engine->meterPeriodMs = 200;
    constexpr int kSeconds = 5;
    ASSERT_TRUE(engine->Start(Settings({2}, std::to_string(kSeconds))));
    Echo(2);
    // Counted in the period that closes next: 7.5 KB arriving, 3 KB leaving.
    const std::vector<char> datagram(1500, 0x45);
    for (int k = 0; k < 5; ++k)
        engine->OnCapture(datagram.data(), 1500, CaptureScope::OtherArriving);
    for (int k = 0; k < 2; ++k)
        engine->OnCapture(datagram.data(), 1500, CaptureScope::OtherLeaving);
    ASSERT_TRUE(observer.WaitFor([&] { return !observer.ends.empty(); }, 10000));
    engine->WaitForStop();
    ASSERT_EQ(Ends(), (std::vector<SeriesEnd>{SeriesEnd::Finished}));

    std::vector<int32_t> reportedDownload, reportedUpload;
    {
        std::lock_guard lock(observer.mutex);
        for (const Status& period : observer.otherTraffic) {
            if (period.test != 2)
                continue;  // before the echo
            reportedDownload.push_back(period.download);
            reportedUpload.push_back(period.upload);
        }
    }
    // Test 2's periods are its recorded seconds: the one that ended the
    // series reports no status.
    ASSERT_EQ(reportedDownload.size(), static_cast<size_t>(kSeconds));
    const TestResult record = engine->Record(2);
    EXPECT_EQ(record.otherTraffic.download, reportedDownload);
    EXPECT_EQ(record.otherTraffic.upload, reportedUpload);
    EXPECT_EQ(record.download.size(), static_cast<size_t>(kSeconds));
    EXPECT_EQ(engine->SecondEndsNs(2).size(), static_cast<size_t>(kSeconds));
    EXPECT_TRUE(std::any_of(reportedDownload.begin(), reportedDownload.end(), [](int32_t kbps) {
        return kbps >= 7;
    })) << "the 7.5 KB handed in are in no recorded second";
    EXPECT_TRUE(std::any_of(reportedUpload.begin(), reportedUpload.end(),
                            [](int32_t kbps) { return kbps >= 3; }));
    EXPECT_TRUE(engine->Record(0).otherTraffic.Empty()) << "the averages keep none";
}

TEST_F(SeriesEngineTest, AFailedStartReportsTheEndpointsCaptionAndText) {
    const uint16_t closedPort = node->Port();
    node.reset();
    EXPECT_FALSE(engine->Start({"127.0.0.1", "127.0.0.1", closedPort, "3", std::vector<int>{1}}));
    std::lock_guard lock(observer.mutex);
    ASSERT_EQ(observer.failures.size(), 1u);
    EXPECT_EQ(observer.failures[0], "CClient::Error: WSAECONNREFUSED\nConnection refused");
    EXPECT_TRUE(observer.ends.empty());
    EXPECT_TRUE(AllStopped());
}

// The instants of the delivery ledger, scripted: the Echo at 0 ms, the
// driver's lead-in period ends at 300 ms and its second k at 300 + k·1000;
// the node's period m ends at 700 + (m - 1)·1000, where its report arrives.
// Second k's best match is then node period k + 1, ending 400 ms after it.
class ScriptedDeliveryTest : public SeriesEngineTest {
  protected:
    void SetUp() override {
        SeriesEngineTest::SetUp();
        if (IsSkipped())
            return;
        engine->deliveryClock = [this] { return origin + std::chrono::milliseconds(nowMs.load()); };
    }
    // The node's report of periods 1 to `sequence` (period m: 1000·m bytes),
    // arriving when its period ends.
    void NodeReport(uint32_t sequence, const char* from = "127.0.0.1", int portOffset = 0) {
        DeliveryReport report;
        report.test = static_cast<uint8_t>(engine->CurrentTest());
        report.sequence = sequence;
        for (uint32_t m = sequence; m >= 1; --m)
            report.bytes.push_back(1000 * m);
        const auto datagram = EncodeDeliveryReport(report);
        nowMs = 700 + (static_cast<int64_t>(sequence) - 1) * 1000;
        engine->OnDatagram(reinterpret_cast<const char*>(datagram.data()),
                           static_cast<int>(datagram.size()), from,
                           static_cast<uint16_t>(node->Port() + portOffset));
    }
    // The driver's period k closes (0: the lead-in), with k·100 KB of
    // download and 80 KB + k of upload.
    void DriverPeriod(int k) {
        nowMs = 300 + static_cast<int64_t>(k) * 1000;
        engine->OnMeterReport(DataBytes, 100000.0f * static_cast<float>(k),
                              80000.0f + 1000.0f * static_cast<float>(k));
    }

    const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    std::atomic<int64_t> nowMs{0};
};

// A UDP upload test's sample is what the node reported arriving, once its
// report comes from the node's address and port; anything else is not a
// report, and the driver's own figure stands in meanwhile.
struct ReportSenderRow {
    const char* name;
    const char* fromAddress;
    int portOffset;
    bool taken;
};

class ReportSenderTest : public ScriptedDeliveryTest,
                         public ::testing::WithParamInterface<ReportSenderRow> {};

TEST_P(ReportSenderTest, OnlyTheNodesReportsReplaceTheSentFigure) {
    const ReportSenderRow& row = GetParam();
    ASSERT_TRUE(engine->Start(Settings({4}, "3")));
    Echo(4);
    DriverPeriod(0);
    NodeReport(1, row.fromAddress, row.portOffset);
    NodeReport(2, row.fromAddress, row.portOffset);
    DriverPeriod(1);

    std::lock_guard lock(observer.mutex);
    ASSERT_EQ(observer.statuses.size(), 2u);
    if (!row.taken) {
        EXPECT_TRUE(observer.deliveries.empty());
        EXPECT_EQ(engine->Record(4).upload, (std::vector<int32_t>{81}));
        EXPECT_EQ(observer.statuses[1], (Status{4, 100, 81}));
        return;
    }
    ASSERT_EQ(observer.deliveries.size(), 1u);
    const UploadDelivery& first = observer.deliveries[0];
    EXPECT_EQ(first.test, 4);
    EXPECT_EQ(first.second, 1);
    EXPECT_EQ(first.sentKBps, 81);
    EXPECT_EQ(first.nodePeriod, 2u);
    EXPECT_EQ(first.deliveredKBps, 2);
    ASSERT_TRUE(first.lossPercent.has_value());
    EXPECT_NEAR(*first.lossPercent, 100.0 * (81000 - 2000) / 81000, 1e-9);
    EXPECT_TRUE(first.fromNode);
    EXPECT_EQ(engine->Record(4).upload, (std::vector<int32_t>{2}));
    EXPECT_EQ(engine->Record(4).max, 2);
    EXPECT_EQ(observer.statuses[1], (Status{4, 100, 2})) << "the rate shown is the delivered one";
    const UploadDeliveryRecord kept = engine->Delivery(4);
    EXPECT_EQ(kept.sentKBps, (std::vector<int32_t>{81}));
    EXPECT_TRUE(kept.AllFromNode());
}

// Test 4 of three seconds against a node whose first report comes late: the
// driver's own figures stand in meanwhile (11,000, then 398,614 and 20,000
// KB/s), and one report after the test's length gives 11,000 KB/s for every
// second, which ends the series. The maxima follow the samples, the averages
// hold every settled second, and the graph is redrawn once they do.
TEST_F(ScriptedDeliveryTest, AveragesAndMaximaHoldTheSettledSecondsWhenTheSeriesEnds) {
    ASSERT_TRUE(engine->Start(Settings({4}, "3")));
    Echo(4);
    std::mutex seen;
    std::vector<TestResult> averagesAtRedraw;
    observer.onRedraw = [&] {
        const TestResult averages = engine->Record(0);
        std::lock_guard lock(seen);
        averagesAtRedraw.push_back(averages);
    };
    DriverPeriod(0);
    const float sent[] = {11000000.0f, 398614000.0f, 20000000.0f};
    for (int k = 1; k <= 3; ++k) {
        nowMs = 300 + static_cast<int64_t>(k) * 1000;
        engine->OnMeterReport(DataBytes, 0.0f, sent[k - 1]);
    }
    ASSERT_EQ(engine->Record(4).upload, (std::vector<int32_t>{11000, 398614, 20000}));
    ASSERT_EQ(engine->Record(0).max, 398614);

    // Periods 1 to 4 of the node, 11 MB each; second k matches period k + 1.
    DeliveryReport report;
    report.test = UdpUpload;
    report.sequence = 4;
    report.bytes.assign(4, 11000000);
    const auto datagram = EncodeDeliveryReport(report);
    nowMs = 3700;
    engine->OnDatagram(reinterpret_cast<const char*>(datagram.data()),
                       static_cast<int>(datagram.size()), "127.0.0.1", node->Port());
    DriverPeriod(4);  // the test's length is reached: every figure is in
    engine->WaitForStop();
    ASSERT_EQ(Ends(), (std::vector<SeriesEnd>{SeriesEnd::Finished}));

    const std::vector<int32_t> settled{11000, 11000, 11000};
    EXPECT_EQ(engine->Record(4).upload, settled);
    EXPECT_EQ(engine->Record(4).max, 11000);
    const TestResult averages = engine->Record(0);
    EXPECT_EQ(averages.upload, settled) << "the averages lack the seconds settled at the end";
    EXPECT_EQ(averages.max, 11000) << "a replaced stand-in stayed the averages' max";
    std::lock_guard lock(seen);
    ASSERT_FALSE(averagesAtRedraw.empty());
    EXPECT_EQ(averagesAtRedraw.back(), averages) << "no redraw once the averages were complete";
}

// Start empties the records of the last series: the graph shown is redrawn,
// so a test that has not run yet shows no curve of the last series.
TEST_F(SeriesEngineTest, StartRedrawsTheGraphOnceTheRecordsAreEmptied) {
    TestResults last = engine->Results();
    last[5].download = {7000, 8000};
    last[5].max = 8000;
    engine->SetResults(last, 2);
    engine->SelectGraph(5);
    std::atomic<int> emptyRedraws{0};
    observer.onRedraw = [&] {
        if (engine->Record(5).download.empty())
            ++emptyRedraws;
    };
    ASSERT_TRUE(engine->Start(Settings({2, 5}, "2")));
    EXPECT_GT(emptyRedraws.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, ReportSenderTest,
    ::testing::Values(ReportSenderRow{"fromTheNode", "127.0.0.1", 0, true},
                      ReportSenderRow{"fromAnotherPort", "127.0.0.1", 1, false},
                      ReportSenderRow{"fromAnotherAddress", "127.0.0.2", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The end of a two-second UDP upload test whose last figures are late: the
// engine stops its upload and waits, a few periods at most, before its next
// message (test 5 after test 4, the StopMessage after test 6).
struct UploadEndRow {
    const char* name;
    int test;
    std::vector<uint32_t> reports;  // the node's reports that get through
    int lateReport;                 // 0, or one that comes after the test's end
    int waits;                      // driver periods after the end before the next message
    std::vector<bool> fromNode;     // per second
};

void PrintTo(const UploadEndRow& row, std::ostream* out) {
    *out << row.name;
}

class UploadTestEndTest : public ScriptedDeliveryTest,
                          public ::testing::WithParamInterface<UploadEndRow> {};

TEST_P(UploadTestEndTest, WaitsBoundedForMissingFiguresAndMarksTheRest) {
    const UploadEndRow& row = GetParam();
    const bool last = row.test == UdpUploadDownload;
    ASSERT_TRUE(engine->Start(Settings(last ? std::vector<int>{6} : std::vector<int>{4, 5}, "2")));
    ASSERT_TRUE(node->WaitForMessages(2));
    Echo(row.test);
    // Periods 0 (the lead-in) to 2, then 3, which ends the test's length.
    size_t report = 0;
    for (int k = 0; k <= 3; ++k) {
        for (; report < row.reports.size() &&
               700 + (static_cast<int>(row.reports[report]) - 1) * 1000 < 300 + k * 1000;
             ++report)
            NodeReport(row.reports[report]);
        DriverPeriod(k);
    }
    for (int wait = 0; wait < row.waits; ++wait) {
        EXPECT_EQ(node->Messages().size(), 2u) << "sent before the figures came, wait " << wait;
        EXPECT_FALSE(engine->IsGeneratorRunning()) << "its own upload goes on, wait " << wait;
        if (wait == 0 && row.lateReport != 0)
            NodeReport(static_cast<uint32_t>(row.lateReport));
        DriverPeriod(4 + wait);
    }
    ASSERT_TRUE(node->WaitForMessages(3));
    EXPECT_EQ(node->Messages()[2], (Bytes{static_cast<uint8_t>(last ? kStopMessage : 5)}));

    const UploadDeliveryRecord kept = engine->Delivery(row.test);
    EXPECT_EQ(kept.fromNode, row.fromNode);
    const int asSent =
        static_cast<int>(std::count(row.fromNode.begin(), row.fromNode.end(), false));
    EXPECT_EQ(kept.SecondsAsSent(), asSent);
    ASSERT_EQ(kept.lossPercent.size(), row.fromNode.size());
    const TestResult record = engine->Record(row.test);
    ASSERT_EQ(record.upload.size(), row.fromNode.size());
    for (size_t k = 0; k < row.fromNode.size(); ++k) {
        SCOPED_TRACE("second " + std::to_string(k + 1));
        // Never a loss of 0 % for a second without the node's figure.
        EXPECT_EQ(kept.lossPercent[k].has_value(), row.fromNode[k]);
        const auto sent = static_cast<int32_t>(81 + k);
        EXPECT_EQ(record.upload[k], row.fromNode[k] ? static_cast<int32_t>(k + 2) : sent);
    }
    // The lead-in is no second in either direction.
    if (NodeSends(row.test)) {
        EXPECT_EQ(record.download, (std::vector<int32_t>{100, 200}));
    }
    std::lock_guard lock(observer.mutex);
    ASSERT_EQ(observer.deliveries.size(), row.fromNode.size());
    EXPECT_EQ(observer.deliveries.back().secondsAsSent, asSent);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, UploadTestEndTest,
    ::testing::Values(
        UploadEndRow{"test4EveryFigureInTime", UdpUpload, {1, 2, 3}, 0, 0, {true, true}},
        UploadEndRow{"test4LastFigureLate", UdpUpload, {1, 2}, 4, 1, {true, true}},
        UploadEndRow{"test6FloodedUntilAfterTheEnd", UdpUploadDownload, {1}, 4, 1, {true, true}},
        UploadEndRow{"test6NoFigureEverCame",
                     UdpUploadDownload,
                     {1},
                     0,
                     DeliveryLedger::kNodeExtraPeriods,
                     {false, false}},
        UploadEndRow{"test4NodeWithoutReports", UdpUpload, {}, 0, 0, {false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
