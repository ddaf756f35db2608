// Two series engines in one process, each in its own driver namespace
// against its own node: each endpoint's callbacks reach the engine that
// made it, so each runs its own series, with its own tests and length, at
// the same time as the other.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NetnsPair.h"
#include "NodeService.h"
#include "QuietNodeObserver.h"
#include "SeriesEngine.h"
#include "protocol/TestProtocol.h"

namespace {

using testsupport::EnterNamespace;
using testsupport::NetnsPair;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 20000;

class EndObserver : public SeriesObserver {
  public:
    void OnStartFailed(const std::string& caption, const std::string& text) override {
        std::lock_guard hold(lock);
        failure = caption + ": " + text;
    }
    void OnTestCount(int) override {}
    void OnTestStarted(uint64_t, int test) override {
        std::lock_guard hold(lock);
        started.push_back(test);
    }
    void OnTestEnded(uint64_t, int) override {}
    void OnStatus(uint64_t, int, int, int) override {}
    void OnRedrawWanted() override {}
    void OnSeriesEnded(SeriesEnd why) override {
        std::lock_guard hold(lock);
        ends.push_back(why);
        changed.notify_all();
    }
    void OnCaptureDrops(uint64_t) override {}

    bool WaitForEnd(std::chrono::seconds limit) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, limit, [this] { return !ends.empty(); });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::string failure;
    std::vector<int> started;
    std::vector<SeriesEnd> ends;
};

// One driver namespace with its engine, one node namespace with its node.
struct Side {
    std::vector<int> tests;
    size_t seconds = 0;
    std::unique_ptr<NetnsPair> pair;
    QuietNodeObserver nodeObserver;
    EndObserver observer;
    std::unique_ptr<NodeService> node;
    std::unique_ptr<SeriesEngine> engine;

    ~Side() {
        engine.reset();
        if (node) {
            node->Stop();
            node->WaitUntilStopped();
        }
    }
};

void Host(Side& side) {
    side.pair = std::make_unique<NetnsPair>();
    ASSERT_TRUE(side.pair->Ok()) << side.pair->Error();
    EnterNamespace inNode(side.pair->NodeNs());
    ASSERT_TRUE(inNode.Ok());
    side.node = std::make_unique<NodeService>(side.nodeObserver);
    ASSERT_TRUE(side.node->Host(NetnsPair::kNodeAddress, kPort));
}

void MakeEngine(Side& side) {
    EnterNamespace inDriver(side.pair->DriverNs());
    ASSERT_TRUE(inDriver.Ok());
    side.engine = std::make_unique<SeriesEngine>(side.observer);
}

void StartSeries(Side& side) {
    EnterNamespace inDriver(side.pair->DriverNs());
    ASSERT_TRUE(inDriver.Ok());
    const SeriesSettings settings{NetnsPair::kNodeAddress, NetnsPair::kDriverAddress, kPort,
                                  std::to_string(side.seconds), side.tests};
    ASSERT_TRUE(side.engine->Start(settings)) << side.observer.failure;
}

TEST(TwoEnginesTest, EachRunsItsOwnSeriesAgainstItsOwnNode) {
    SKIP_UNLESS_ROOT();
    Side first, second;
    first.tests = {TcpUpload, UdpDownload};
    first.seconds = 2;
    second.tests = {TcpDownload};
    second.seconds = 3;
    for (Side* side : {&first, &second})
        ASSERT_NO_FATAL_FAILURE(Host(*side));
    // Both engines exist before either series starts.
    for (Side* side : {&first, &second})
        ASSERT_NO_FATAL_FAILURE(MakeEngine(*side));
    for (Side* side : {&first, &second})
        ASSERT_NO_FATAL_FAILURE(StartSeries(*side));

    for (Side* side : {&first, &second}) {
        ASSERT_TRUE(side->observer.WaitForEnd(60s))
            << "stalled at test " << side->engine->CurrentTest();
        side->engine->WaitForStop();
        std::lock_guard hold(side->observer.lock);
        EXPECT_EQ(side->observer.ends, std::vector<SeriesEnd>{SeriesEnd::Finished});
        EXPECT_EQ(side->observer.started, side->tests);
    }

    // Each engine's records hold its own tests, of its own length, and
    // nothing of the other's.
    const auto samples = [](const SeriesEngine& engine, int test) {
        const TestResult record = engine.Record(test);
        const bool download = test == TcpDownload || test == UdpDownload;
        return download ? record.download : record.upload;
    };
    for (int test : {TcpUpload, UdpDownload}) {
        const std::vector<int32_t> seconds = samples(*first.engine, test);
        ASSERT_EQ(seconds.size(), first.seconds) << "first engine, test " << test;
        EXPECT_GT(seconds.back(), 0) << "first engine, test " << test;
        EXPECT_TRUE(samples(*second.engine, test).empty()) << "second engine, test " << test;
    }
    const std::vector<int32_t> download = samples(*second.engine, TcpDownload);
    ASSERT_EQ(download.size(), second.seconds);
    EXPECT_GT(download.back(), 0);
    EXPECT_TRUE(samples(*first.engine, TcpDownload).empty());
}

}  // namespace
