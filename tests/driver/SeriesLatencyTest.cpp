// The series engine's latency probes against a stand-in node on loopback:
// the idle phase before the first test, a figure for every recorded second
// of a node that returns the probes, and a series run as ever against one
// that does not. The meter's period is lengthened so that the test
// delivers every report; the probes run on the engine's own clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../protocol/TestPeers.h"
#include "FakeNode.h"
#include "NetnsPair.h"
#include "SeriesEngine.h"
#include "measure/TrafficMeter.h"
#include "protocol/LatencyProbe.h"
#include "protocol/TestProtocol.h"

using drivertest::FakeNode;

namespace {

constexpr unsigned kManualReports = 3600 * 1000;
// The node and the driver on two loopback addresses, so that both can bind
// the node's port for datagrams.
constexpr const char* kNodeAddress = "127.0.0.2";
constexpr const char* kDriverAddress = "127.0.0.1";
constexpr unsigned kIdleMs = 2000;  // as the programs run it
// Probes the stand-in node must have read before the test reports a second:
// a busy machine may run the probe loop late.
constexpr int kProbesPerSecond = 3;

// Which probes the stand-in node answers: none, every one (an echo of
// version 2 telling that the node held its probe 1 us), or only those of
// version 1, as a node that knows no other.
enum class Answers { None, Every, Version1Only };
constexpr uint32_t kTurnaroundNs = 1000;

// Reads the probes at the node's port; returns each one's echo to where it
// came from while told to.
class ProbeAnswerer {
  public:
    ProbeAnswerer(uint16_t port, Answers answers)
        : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), answers(answers) {
        sockaddr_in local = peers::MakeAddress(kNodeAddress, port);
        bound = ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
        if (bound)
            reader = std::thread([this] { Run(); });
    }
    ~ProbeAnswerer() {
        done = true;
        if (reader.joinable())
            reader.join();
    }
    ProbeAnswerer(const ProbeAnswerer&) = delete;
    ProbeAnswerer& operator=(const ProbeAnswerer&) = delete;

    bool Bound() const { return bound; }
    int Probes() const { return probes.load(); }
    // The driver's send time of the newest probe read (its steady clock).
    uint64_t LastSentNs() const { return lastSentNs.load(); }
    // The same of version 2; 0 for none.
    uint64_t LastVersion2SentNs() const { return lastVersion2SentNs.load(); }

  private:
    void Run() {
        std::vector<char> datagram(2048);
        while (!done) {
            if (!peers::Readable(fd.Get(), 20))
                continue;
            sockaddr_in from{};
            socklen_t size = sizeof(from);
            const ssize_t n = ::recvfrom(fd.Get(), datagram.data(), datagram.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &size);
            const auto probe = DecodeLatencyProbe(datagram.data(), static_cast<int>(n));
            const auto echo = EchoOfProbe(datagram.data(), static_cast<int>(n), kTurnaroundNs);
            if (!probe || !echo)
                continue;
            if (probe->sentNs > lastSentNs.load())
                lastSentNs = probe->sentNs;
            const bool version2 = probe->version == LatencyProbe::kVersion2;
            if (version2 && probe->sentNs > lastVersion2SentNs.load())
                lastVersion2SentNs = probe->sentNs;
            ++probes;
            if (answers == Answers::Every || (answers == Answers::Version1Only && !version2))
                ::sendto(fd.Get(), echo->data(), echo->size(), 0,
                         reinterpret_cast<const sockaddr*>(&from), size);
        }
    }

    peers::Fd fd;
    const Answers answers;
    bool bound = false;
    std::atomic<bool> done{false};
    std::atomic<int> probes{0};
    std::atomic<uint64_t> lastSentNs{0};
    std::atomic<uint64_t> lastVersion2SentNs{0};
    std::thread reader;
};

class LatencyObserver : public SeriesObserver {
  public:
    void OnStartFailed(const std::string& caption, const std::string& text) override {
        Add([&] { failures.push_back(caption + ": " + text); });
    }
    void OnTestCount(int) override {}
    void OnTestStarted(uint64_t, int test) override {
        Add([&] { started.push_back(test); });
    }
    void OnTestEnded(uint64_t, int) override {}
    void OnStatus(uint64_t, int, int, int) override {}
    void OnRedrawWanted() override {}
    void OnSeriesEnded(SeriesEnd why) override {
        Add([&] { ends.push_back(why); });
    }
    void OnCaptureDrops(uint64_t) override {}
    void OnLatency(uint64_t, const LatencySecond& figures) override {
        Add([&] { seconds.push_back(figures); });
    }
    void OnLatencyUnavailable(uint64_t, const std::string& why) override {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        Add([&] {
            unavailable.push_back(why);
            unavailableNs = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
        });
    }

    template <typename Pred>
    bool WaitFor(Pred pred, int ms = 5000) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> failures;
    std::vector<int> started;
    std::vector<SeriesEnd> ends;
    std::vector<LatencySecond> seconds;
    std::vector<std::string> unavailable;
    uint64_t unavailableNs = 0;  // steady clock

  private:
    template <typename Fn>
    void Add(Fn fn) {
        std::lock_guard lock(mutex);
        fn();
        changed.notify_all();
    }
};

class SeriesLatencyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_UNLESS_ROOT();  // capture on loopback
        engine = std::make_unique<SeriesEngine>(observer);
        engine->meterPeriodMs = kManualReports;
        engine->idlePhaseMs = kIdleMs;
        node = std::make_unique<FakeNode>(kNodeAddress);
        ASSERT_NE(node->Port(), 0);
    }
    void TearDown() override {
        engine.reset();
        answerer.reset();
        node.reset();
    }

    void Answer(Answers answers) {
        answerer = std::make_unique<ProbeAnswerer>(node->Port(), answers);
        ASSERT_TRUE(answerer->Bound());
    }
    // Starts a series of test 2 of two seconds and waits for the first test
    // message, which comes once the idle phase is over.
    void StartTestTwo(const std::string& seconds = "2") {
        ASSERT_TRUE(engine->Start({kNodeAddress, kDriverAddress, node->Port(), seconds, {2}}));
        ASSERT_TRUE(node->WaitForMessages(2, 10000)) << "no test message after the idle phase";
        ASSERT_TRUE(node->WaitForConnection());
        node->Send(static_cast<uint8_t>(TcpDownload));
        ASSERT_TRUE(observer.WaitFor([&] { return !observer.started.empty(); }));
    }
    // A meter report once the node has read a few more probes.
    void Report(float downloadBytes) {
        const int before = answerer->Probes();
        ASSERT_TRUE(Poll([&] { return answerer->Probes() >= before + kProbesPerSecond; }))
            << "no probes go out";
        engine->OnMeterReport(DataBytes, downloadBytes, 0.0f);
    }
    static bool Poll(const std::function<bool()>& condition) {
        for (int tries = 0; tries < 1000 && !condition(); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return condition();
    }
    std::vector<LatencySecond> Seconds() {
        std::lock_guard lock(observer.mutex);
        return observer.seconds;
    }
    std::vector<std::string> Unavailable() {
        std::lock_guard lock(observer.mutex);
        return observer.unavailable;
    }

    LatencyObserver observer;
    std::unique_ptr<SeriesEngine> engine;
    std::unique_ptr<FakeNode> node;
    std::unique_ptr<ProbeAnswerer> answerer;
};

TEST_F(SeriesLatencyTest, ANodeThatAnswersGivesIdleFiguresAndEverySecondsFigures) {
    Answer(Answers::Every);
    ASSERT_FALSE(HasFatalFailure());
    StartTestTwo();
    ASSERT_FALSE(HasFatalFailure());
    const IdleLatency idle = engine->IdleLatencyFigures();
    ASSERT_TRUE(idle.medianMs && idle.p95Ms) << "no idle figures";
    EXPECT_GE(*idle.p95Ms, *idle.medianMs);
    // Idle latency on loopback: the scheduler's, well under a second.
    EXPECT_LT(*idle.medianMs, 1000.0f);

    Report(3000.0f);
    ASSERT_FALSE(HasFatalFailure());
    Report(4000.0f);
    ASSERT_FALSE(HasFatalFailure());
    // The report after the last sample ends the series; the last seconds'
    // figures settle in its stop steps. (Test 2 asks for nothing after it
    // until the connection has been quiet.)
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    engine->OnMeterReport(DataBytes, 0.0f, 0.0f);
    engine->WaitForStop();
    {
        std::lock_guard lock(observer.mutex);
        EXPECT_EQ(observer.ends, (std::vector<SeriesEnd>{SeriesEnd::Finished}));
    }
    EXPECT_TRUE(Unavailable().empty());

    const TestResult record = engine->Record(2);
    EXPECT_EQ(record.download, (std::vector<int32_t>{3, 4}));
    ASSERT_EQ(record.latency.medianMs.size(), 2u);
    ASSERT_EQ(record.latency.p95Ms.size(), 2u);
    ASSERT_EQ(record.latency.probeLossPercent.size(), 2u);
    const auto seconds = Seconds();
    ASSERT_EQ(seconds.size(), 2u) << "one report per recorded second";
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seconds[i].test, 2);
        EXPECT_EQ(seconds[i].second, static_cast<int>(i) + 1);
        EXPECT_EQ(seconds[i].idle, idle);
        ASSERT_TRUE(record.latency.medianMs[i] && record.latency.p95Ms[i]);
        EXPECT_GE(*record.latency.p95Ms[i], *record.latency.medianMs[i]);
        EXPECT_EQ(record.latency.probeLossPercent[i], SecondFigure(0.0f));
        EXPECT_EQ(seconds[i].medianMs, record.latency.medianMs[i]);
        EXPECT_EQ(seconds[i].p95Ms, record.latency.p95Ms[i]);
        EXPECT_EQ(seconds[i].probeLossPercent, record.latency.probeLossPercent[i]);
        EXPECT_FALSE(seconds[i].flowRttMs.has_value());
    }
    // Every round trip, idle ones included, ran between the kernel's stamps
    // of the probe entering this host's queue and of its echo arriving at
    // the probe socket.
    const LatencyProber::StampUse used = engine->LatencyStampsUsed();
    EXPECT_GE(used.fromQueueEntry, 2 * kProbesPerSecond);
    EXPECT_EQ(used.toArrivalStamp, used.fromQueueEntry);
    EXPECT_EQ(used.fromCapture + used.fromSend + used.toCapture + used.toReading, 0);
    // Each of version 2, less the node's turnaround.
    EXPECT_EQ(used.lessTurnaround, used.fromQueueEntry);
}

// A node that knows only version 1 drops the probes of version 2: the idle
// phase shows that it answers version 1, and every probe after it is of
// that version, so that the figures are those such a node always gave.
TEST_F(SeriesLatencyTest, ANodeOfVersion1GetsProbesOfVersion1AfterTheIdlePhase) {
    Answer(Answers::Version1Only);
    ASSERT_FALSE(HasFatalFailure());
    StartTestTwo();
    ASSERT_FALSE(HasFatalFailure());
    // The first test's message went after the idle phase had closed.
    const auto testStarted =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
    const IdleLatency idle = engine->IdleLatencyFigures();
    ASSERT_TRUE(idle.medianMs && idle.p95Ms) << "no idle figures from a node of version 1";
    EXPECT_GT(answerer->LastVersion2SentNs(), 0u) << "the idle phase tried version 2";

    Report(3000.0f);
    ASSERT_FALSE(HasFatalFailure());
    Report(4000.0f);
    ASSERT_FALSE(HasFatalFailure());
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    engine->OnMeterReport(DataBytes, 0.0f, 0.0f);
    engine->WaitForStop();
    EXPECT_TRUE(Unavailable().empty());
    EXPECT_LT(answerer->LastVersion2SentNs(), testStarted) << "a probe of version 2 in a test";
    const TestResult record = engine->Record(2);
    ASSERT_EQ(record.latency.medianMs.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(record.latency.medianMs[i].has_value());
        // The dropped probes of the idle phase count in no second.
        EXPECT_EQ(record.latency.probeLossPercent[i], SecondFigure(0.0f));
    }
    const LatencyProber::StampUse used = engine->LatencyStampsUsed();
    EXPECT_GE(used.fromQueueEntry, 2 * kProbesPerSecond);
    EXPECT_EQ(used.lessTurnaround, 0);
}

TEST_F(SeriesLatencyTest, ANodeWithoutEchoesIsToldOnceAndTheSeriesRunsAsEver) {
    Answer(Answers::None);
    ASSERT_FALSE(HasFatalFailure());
    StartTestTwo();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(observer.WaitFor([&] { return !observer.unavailable.empty(); }));
    EXPECT_EQ(Unavailable(), std::vector<std::string>{"no latency (the node gives no echoes)"});
    const IdleLatency idle = engine->IdleLatencyFigures();
    EXPECT_FALSE(idle.medianMs.has_value());
    EXPECT_FALSE(idle.p95Ms.has_value());
    // The idle phase's probes went out.
    ASSERT_TRUE(Poll([&] { return answerer->Probes() > 0; }));

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    engine->OnMeterReport(DataBytes, 3000.0f, 0.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    engine->OnMeterReport(DataBytes, 4000.0f, 0.0f);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    engine->OnMeterReport(DataBytes, 0.0f, 0.0f);
    engine->WaitForStop();
    // None went after it: every probe the node read was sent before the
    // driver gave up on echoes.
    {
        std::lock_guard lock(observer.mutex);
        EXPECT_LT(answerer->LastSentNs(), observer.unavailableNs);
        EXPECT_EQ(observer.ends, (std::vector<SeriesEnd>{SeriesEnd::Finished}));
    }
    EXPECT_EQ(Unavailable().size(), 1u);
    EXPECT_TRUE(Seconds().empty());
    const TestResult record = engine->Record(2);
    EXPECT_EQ(record.download, (std::vector<int32_t>{3, 4}));
    EXPECT_TRUE(record.latency.Empty()) << "a series without latency records none";
}

TEST_F(SeriesLatencyTest, AStoppedSeriesSettlesEachRecordedSecondOnce) {
    Answer(Answers::Every);
    ASSERT_FALSE(HasFatalFailure());
    StartTestTwo("30");
    ASSERT_FALSE(HasFatalFailure());
    Report(3000.0f);
    ASSERT_FALSE(HasFatalFailure());
    Report(4000.0f);
    ASSERT_FALSE(HasFatalFailure());
    engine->Stop();
    engine->WaitForStop();
    const auto seconds = Seconds();
    ASSERT_EQ(seconds.size(), 2u);
    EXPECT_EQ(seconds[0].second, 1);
    EXPECT_EQ(seconds[1].second, 2);
    EXPECT_EQ(engine->Record(2).latency.medianMs.size(), 2u);
    // A later report adds nothing.
    engine->OnMeterReport(DataBytes, 9000.0f, 0.0f);
    EXPECT_EQ(Seconds().size(), 2u);
}

}  // namespace
