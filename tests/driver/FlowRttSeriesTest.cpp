// The TCP tests' flow RTT as the series engine records it: a real node in
// one namespace, the engine in the other, one veth pair between them, the
// meter's real periods. With TCP timestamps every recorded second of tests 1
// to 3 has its entry; with them switched off on the driver's side the
// engine says so once per TCP test and records none. The UDP test records
// none either way.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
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
constexpr size_t kSeconds = 3;
constexpr const char* kNoFlowRtt = "no flow RTT (the peers use no TCP timestamps)";

class FlowRttObserver : public SeriesObserver {
  public:
    void OnStartFailed(const std::string& caption, const std::string& text) override {
        std::lock_guard hold(lock);
        failure = caption + ": " + text;
    }
    void OnTestCount(int) override {}
    void OnTestStarted(uint64_t, int) override {}
    void OnTestEnded(uint64_t, int) override {}
    void OnStatus(uint64_t, int, int, int) override {}
    void OnRedrawWanted() override {}
    void OnSeriesEnded(SeriesEnd why) override {
        std::lock_guard hold(lock);
        ends.push_back(why);
        changed.notify_all();
    }
    void OnCaptureDrops(uint64_t) override {}
    void OnFlowRttUnavailable(uint64_t, int test, const std::string& why) override {
        std::lock_guard hold(lock);
        unavailable.emplace_back(test, why);
    }

    bool WaitForEnd(std::chrono::seconds limit) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, limit, [this] { return !ends.empty(); });
    }

    std::mutex lock;
    std::condition_variable changed;
    std::string failure;
    std::vector<SeriesEnd> ends;
    std::vector<std::pair<int, std::string>> unavailable;
};

struct TimestampsRow {
    const char* name;
    bool timestamps;  // the driver's side offers TCP timestamps
};

void PrintTo(const TimestampsRow& row, std::ostream* out) {
    *out << row.name;
}

class FlowRttSeriesTest : public NetnsPairTest,
                          public ::testing::WithParamInterface<TimestampsRow> {
  protected:
    void TearDown() override {
        engine.reset();
        if (node) {
            node->Stop();
            node->WaitUntilStopped();
            node.reset();
        }
    }

    QuietNodeObserver nodeObserver;
    FlowRttObserver series;
    std::unique_ptr<NodeService> node;
    std::unique_ptr<SeriesEngine> engine;
};

TEST_P(FlowRttSeriesTest, EachSecondOfATcpTestHasItsFlowRttOrTheLackIsToldOnce) {
    const bool timestamps = GetParam().timestamps;
    if (!timestamps) {
        // A SYN without the option: the connection negotiates none.
        ASSERT_EQ(pair->Exec(pair->DriverNs(), "sysctl -qw net.ipv4.tcp_timestamps=0"), 0);
    }
    {
        EnterNamespace inNode(pair->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        node = std::make_unique<NodeService>(nodeObserver);
        ASSERT_TRUE(node->Host(NetnsPair::kNodeAddress, kPort));
    }
    {
        EnterNamespace inDriver(pair->DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        engine = std::make_unique<SeriesEngine>(series);
        const SeriesSettings settings{NetnsPair::kNodeAddress,
                                      NetnsPair::kDriverAddress,
                                      kPort,
                                      std::to_string(kSeconds),
                                      {TcpUpload, TcpDownload, TcpUploadDownload, UdpDownload}};
        ASSERT_TRUE(engine->Start(settings)) << series.failure;
    }
    ASSERT_TRUE(series.WaitForEnd(120s)) << "stalled at test " << engine->CurrentTest();
    engine->WaitForStop();
    std::lock_guard hold(series.lock);
    ASSERT_EQ(series.ends, std::vector<SeriesEnd>{SeriesEnd::Finished});

    for (int test : {TcpUpload, TcpDownload, TcpUploadDownload}) {
        const std::vector<SecondFigure> flowRtt = engine->Record(test).latency.flowRttMs;
        if (!timestamps) {
            EXPECT_TRUE(flowRtt.empty()) << "test " << test;
            continue;
        }
        ASSERT_EQ(flowRtt.size(), kSeconds) << "test " << test;
        // A test may begin just before a period's end, which then holds no
        // echo; every later second of load has its round trips.
        for (size_t second = 1; second < kSeconds; ++second) {
            ASSERT_TRUE(flowRtt[second].has_value()) << "test " << test << ", second " << second;
            EXPECT_GT(*flowRtt[second], 0.0f);
            EXPECT_LT(*flowRtt[second], 1000.0f) << "test " << test << ", second " << second;
        }
    }
    EXPECT_TRUE(engine->Record(UdpDownload).latency.flowRttMs.empty());

    using Told = std::vector<std::pair<int, std::string>>;
    if (timestamps) {
        EXPECT_EQ(series.unavailable, Told{});
    } else {
        EXPECT_EQ(series.unavailable, (Told{{TcpUpload, kNoFlowRtt},
                                            {TcpDownload, kNoFlowRtt},
                                            {TcpUploadDownload, kNoFlowRtt}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, FlowRttSeriesTest,
                         ::testing::Values(TimestampsRow{"WithTimestamps", true},
                                           TimestampsRow{"WithoutTimestamps", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
