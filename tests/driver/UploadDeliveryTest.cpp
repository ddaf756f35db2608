// A series of all six tests across a shaped hop, with the programs' own
// cores: a NodeService in the node's namespace, a SeriesEngine in the
// driver's, the router in between letting 100 Mbit/s through each way. The
// UDP upload samples must be what reached the node's interface, not what the
// driver offered; against a node without reports the driver's own figure is
// recorded and marked as such.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CounterTrace.h"
#include "NodeService.h"
#include "QuietNodeObserver.h"
#include "ReportSniffer.h"
#include "RoutedNetns.h"
#include "ScriptedNode.h"
#include "SeriesEngine.h"
#include "protocol/TestProtocol.h"

namespace {

using testsupport::CounterTrace;
using testsupport::EnterNamespace;
using testsupport::IpFamily;
using testsupport::ReportSniffer;
using testsupport::RoutedNetns;
using testsupport::ScriptedNode;
using namespace std::chrono_literals;

constexpr uint16_t kPort = 20000;
constexpr size_t kSeconds = 4;
constexpr auto kSeriesLimit = 120s;
// Bounds on |delivered - node interface| / node interface.
constexpr double kEachDeviation = 0.05;
constexpr double kMedianDeviation = 0.01;

class QuietNode : public QuietNodeObserver {
  public:
    void HostingFailed(const std::string& title, const std::string& text) override {
        std::lock_guard hold(lock);
        failure = title + ": " + text;
    }

    std::mutex lock;
    std::string failure;
};

class RecordingSeries : public SeriesObserver {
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
    void OnUploadDelivery(uint64_t, const UploadDelivery& delivery) override {
        std::lock_guard hold(lock);
        deliveries.push_back(delivery);
    }

    bool WaitForEnd(std::chrono::seconds limit) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, limit, [this] { return !ends.empty(); });
    }
    std::vector<UploadDelivery> Of(int test) {
        std::lock_guard hold(lock);
        std::vector<UploadDelivery> found;
        for (const auto& delivery : deliveries) {
            if (delivery.test == test)
                found.push_back(delivery);
        }
        return found;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::string failure;
    std::vector<SeriesEnd> ends;
    std::vector<UploadDelivery> deliveries;
};

enum class NodeKind { Reporting, ReportingEveryThirdLost, WithoutReports };

struct SeriesRow {
    const char* name;
    NodeKind node;
    // The family of the node's and the driver's addresses.
    IpFamily family = IpFamily::V4;
};

void PrintTo(const SeriesRow& row, std::ostream* out) {
    *out << row.name;
}

double Median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// When node period m ended: when its report passed the router, or, where the
// watcher missed that one (its socket overflows under the download flood of
// test 6), a period after the end of the one before or before the next.
std::optional<ReportSniffer::Clock::time_point> PeriodEnd(
    const std::vector<ReportSniffer::Clock::time_point>& ends, uint32_t m) {
    const auto known = [&](uint32_t at) {
        return at < ends.size() && ends[at] != ReportSniffer::Clock::time_point{};
    };
    if (known(m))
        return ends[m];
    if (m > 0 && known(m - 1))
        return ends[m - 1] + 1s;
    if (known(m + 1))
        return ends[m + 1] - 1s;
    return std::nullopt;
}

// The smallest and the largest number of bytes that reached the node's
// interface in any 1 s window while the upload's load arrived there: the
// longest run, between `from` and `to`, of 10 ms steps at more than half the
// rate `bytesPerSecond` with no pause of 100 ms (the previous test's load
// may still be draining at its start).
struct WindowRange {
    double least = 0, most = 0;
};

std::optional<WindowRange> LoadWindows(const CounterTrace& trace,
                                       CounterTrace::Clock::time_point from,
                                       CounterTrace::Clock::time_point to, double bytesPerSecond) {
    using namespace std::chrono;
    using TimePoint = CounterTrace::Clock::time_point;
    std::optional<TimePoint> runStart, runEnd, loadStart, loadEnd;
    for (auto at = from; at + 10ms <= to; at += 10ms) {
        const auto step = trace.ReceivedIpBytes(at, at + 10ms);
        if (step && *step > 0.5 * bytesPerSecond / 100.0) {
            if (!runStart || at - *runEnd >= 100ms)
                runStart = at;
            runEnd = at + 10ms;
            if (!loadStart || *runEnd - *runStart > *loadEnd - *loadStart) {
                loadStart = runStart;
                loadEnd = runEnd;
            }
        }
    }
    if (!loadStart || *loadEnd - *loadStart < 2s)
        return std::nullopt;
    WindowRange range{1e300, 0};
    for (auto at = *loadStart; at + 1s <= *loadEnd; at += 10ms) {
        const auto window = trace.ReceivedIpBytes(at, at + 1s);
        if (!window)
            return std::nullopt;
        range.least = std::min(range.least, *window);
        range.most = std::max(range.most, *window);
    }
    return range;
}

class UploadDeliveryTest : public RoutedNetnsTest, public ::testing::WithParamInterface<SeriesRow> {
  protected:
    void TearDown() override {
        // The driver first: its stop message reaches a node still hosting.
        engine.reset();
        if (service) {
            service->Stop();
            service->WaitUntilStopped();
            service.reset();
        }
        scripted.reset();
    }

    void StartNode() {
        if (GetParam().node == NodeKind::WithoutReports) {
            scripted = std::make_unique<ScriptedNode>(
                net->NodeNs(), RoutedNetns::NodeAddress(GetParam().family), kPort);
            ASSERT_TRUE(scripted->Ok());
            return;
        }
        EnterNamespace inNode(net->NodeNs());
        ASSERT_TRUE(inNode.Ok());
        service = std::make_unique<NodeService>(nodeObserver);
        ASSERT_TRUE(service->Host(RoutedNetns::NodeAddress(GetParam().family), kPort))
            << nodeObserver.failure;
    }

    void RunSeries() {
        EnterNamespace inDriver(net->DriverNs());
        ASSERT_TRUE(inDriver.Ok());
        engine = std::make_unique<SeriesEngine>(series);
        const SeriesSettings settings{RoutedNetns::NodeAddress(GetParam().family),
                                      RoutedNetns::DriverAddress(GetParam().family),
                                      kPort,
                                      std::to_string(kSeconds),
                                      {1, 2, 3, 4, 5, 6}};
        ASSERT_TRUE(engine->Start(settings)) << series.failure;
        ASSERT_TRUE(series.WaitForEnd(kSeriesLimit)) << "stalled at test " << engine->CurrentTest();
        engine->WaitForStop();
        std::lock_guard hold(series.lock);
        ASSERT_EQ(series.ends, std::vector<SeriesEnd>{SeriesEnd::Finished});
    }

    QuietNode nodeObserver;
    RecordingSeries series;
    std::unique_ptr<ScriptedNode> scripted;
    std::unique_ptr<NodeService> service;
    std::unique_ptr<SeriesEngine> engine;
};

TEST_P(UploadDeliveryTest, UdpUploadRecordsWhatReachedTheNode) {
    const bool reporting = GetParam().node != NodeKind::WithoutReports;
    ASSERT_TRUE(net->Shape("100mbit", "100mbit")) << net->Error();
    if (GetParam().node == NodeKind::ReportingEveryThirdLost) {
        ASSERT_TRUE(net->DropEveryThirdReport(kPort)) << net->Error();
    }
    ReportSniffer sniffer(net->RouterNs(), net->RouterNodeIf());
    CounterTrace nodeInterface(net->NodeNs(), net->NodeIf(), RoutedNetns::kLinkHeaderBytes);
    ASSERT_TRUE(sniffer.Ok() && nodeInterface.Ok());
    StartNode();
    if (HasFatalFailure())
        return;
    RunSeries();
    sniffer.Stop();
    nodeInterface.Stop();
    if (HasFatalFailure())
        return;

    // Every test ran its length in each direction it measures.
    for (int test = kFirstTestId; test <= kLastTestId; ++test) {
        const TestResult record = engine->Record(test);
        EXPECT_EQ(record.download.size(), NodeSends(test) ? kSeconds : 0u) << "test " << test;
        EXPECT_EQ(record.upload.size(), DriverSends(test) ? kSeconds : 0u) << "test " << test;
    }
    if (GetParam().node == NodeKind::ReportingEveryThirdLost) {
        EXPECT_GT(net->DroppedByRule(), 0) << "no report was lost";
    }

    // The instants at which the node's periods ended. Its periods follow one
    // another a second apart without drift, and each report leaves once the
    // node's capture got past the period's end, a little later each time:
    // the earliest report (seen at the router, before any drop rule) fixes
    // where the node's seconds start.
    std::vector<std::vector<ReportSniffer::Clock::time_point>> periodEnds(kLastTestId + 1);
    std::vector<std::optional<ReportSniffer::Clock::time_point>> zeroPeriodEnd(kLastTestId + 1);
    for (const auto& seen : sniffer.Reports()) {
        const auto zero = seen.at - seen.report.sequence * 1s;
        auto& earliest = zeroPeriodEnd[seen.report.test];
        if (!earliest || zero < *earliest)
            earliest = zero;
        auto& ends = periodEnds[seen.report.test];
        if (ends.size() <= seen.report.sequence)
            ends.resize(seen.report.sequence + 1);
    }
    for (int test = kFirstTestId; test <= kLastTestId; ++test) {
        for (size_t sequence = 0; sequence < periodEnds[test].size(); ++sequence)
            periodEnds[test][sequence] = *zeroPeriodEnd[test] + sequence * 1s;
    }

    std::vector<double> deviations;
    for (const int test : {UdpUpload, UdpUploadDownload}) {
        SCOPED_TRACE("test " + std::to_string(test));
        const TestResult record = engine->Record(test);
        const UploadDeliveryRecord kept = engine->Delivery(test);
        const std::vector<UploadDelivery> seconds = series.Of(test);
        ASSERT_EQ(seconds.size(), kSeconds);
        EXPECT_EQ(kept.AllFromNode(), reporting);
        EXPECT_EQ(kept.SecondsAsSent(), reporting ? 0 : static_cast<int>(kSeconds));
        ASSERT_EQ(kept.sentKBps.size(), kSeconds);
        ASSERT_EQ(kept.lossPercent.size(), kSeconds);

        std::vector<double> sent, delivered;
        for (size_t k = 0; k < kSeconds; ++k) {
            const UploadDelivery& second = seconds[k];
            SCOPED_TRACE("second " + std::to_string(k + 1));
            EXPECT_EQ(second.second, static_cast<int>(k + 1));
            EXPECT_EQ(second.deliveredKBps, record.upload[k]) << "not the recorded sample";
            EXPECT_EQ(second.sentKBps, kept.sentKBps[k]);
            EXPECT_EQ(second.lossPercent, kept.lossPercent[k]);
            EXPECT_EQ(second.fromNode, reporting);
            sent.push_back(second.sentKBps);
            delivered.push_back(second.deliveredKBps);
            ASSERT_GT(second.sentKBps, 0);
            if (!reporting) {
                // Only as sent: its loss is unknown, never 0 %.
                EXPECT_EQ(second.deliveredKBps, second.sentKBps);
                EXPECT_FALSE(second.lossPercent.has_value());
                continue;
            }
            // The loss shown is sent minus delivered, never below 0; the two
            // figures are whole KB, the loss is from the bytes.
            const double lossOfSamples =
                std::max(0.0, 100.0 * (second.sentKBps - second.deliveredKBps) / second.sentKBps);
            ASSERT_TRUE(second.lossPercent.has_value());
            EXPECT_NEAR(*second.lossPercent, lossOfSamples, 100.0 / second.sentKBps + 1e-9);
            const auto end = PeriodEnd(periodEnds[test], second.nodePeriod);
            ASSERT_TRUE(end.has_value()) << "period " << second.nodePeriod;
            const auto start =
                PeriodEnd(periodEnds[test], second.nodePeriod - 1).value_or(*end - 1s);
            const auto kernel = nodeInterface.ReceivedIpBytes(start, *end);
            ASSERT_TRUE(kernel.has_value());
            const double deviation = std::fabs(second.deliveredKBps * 1000.0 - *kernel) / *kernel;
            deviations.push_back(deviation);
            std::cout << "test " << test << " second " << k + 1 << ": sent " << second.sentKBps
                      << " KB/s, delivered " << second.deliveredKBps << " KB/s, node interface "
                      << *kernel / 1000.0 << " KB, loss " << *second.lossPercent << " %, deviation "
                      << 100.0 * deviation << " %\n";
            // The node's capture hands datagrams over in blocks, later when
            // its thread waits for a core; its meter counts each by its
            // capture stamp, so a late hand-over still lands in its second.
            EXPECT_LT(deviation, kEachDeviation) << "delivered " << second.deliveredKBps
                                                 << " KB, kernel " << *kernel / 1000.0 << " KB";
        }
        if (reporting) {
            // The driver offers far more than the hop carries.
            EXPECT_GT(Median(sent), 1.2 * Median(delivered));
            // Every second, the first included, is a whole second of the
            // load: within 5 % of every 1 s window of what reached the
            // node's interface while the load lasted, not a part of one.
            const auto zero = *zeroPeriodEnd[test];
            const auto windows = LoadWindows(nodeInterface, zero - 1s, zero + (kSeconds + 4) * 1s,
                                             Median(delivered) * 1000.0);
            ASSERT_TRUE(windows.has_value()) << "no load at the node's interface";
            std::cout << "test " << test
                      << " 1 s windows at the node's interface: " << windows->least / 1000.0
                      << " to " << windows->most / 1000.0 << " KB\n";
            for (size_t k = 0; k < kSeconds; ++k) {
                EXPECT_GE(delivered[k] * 1000.0, (1.0 - kEachDeviation) * windows->least)
                    << "second " << k + 1;
                EXPECT_LE(delivered[k] * 1000.0, (1.0 + kEachDeviation) * windows->most)
                    << "second " << k + 1;
            }
        }
    }
    // A hand-over later than the meter waits moves bytes from one period
    // into the next, spoiling two neighbouring samples at once; the median
    // of all the upload samples of both tests still holds then.
    if (reporting) {
        ASSERT_EQ(deviations.size(), 2 * kSeconds);
        EXPECT_LT(Median(deviations), kMedianDeviation) << "median deviation";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Routed, UploadDeliveryTest,
    ::testing::Values(SeriesRow{"reportingNode", NodeKind::Reporting},
                      SeriesRow{"everyThirdReportLost", NodeKind::ReportingEveryThirdLost},
                      SeriesRow{"nodeWithoutReports", NodeKind::WithoutReports},
                      SeriesRow{"reportingNodeIpv6", NodeKind::Reporting, IpFamily::V6}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
