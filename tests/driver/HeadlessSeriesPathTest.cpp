// All six tests of a headless series across the routed test network, over
// each address family, Velthar and Morquin as processes without windows:
// every recorded second of the JSON report against the kernel's counters of
// the driver's own interface over a 1 s window. Each sender's egress is
// shaped to 100 Mbit/s ahead of its capture, and every link carries plain
// segments, so that what a program captured leaving or arriving is what the
// interface counted, packet for packet.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CounterTrace.h"
#include "ProcessPathTest.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::CounterTrace;
using testsupport::IpFamily;
using testsupport::RoutedNetns;
using Clock = CounterTrace::Clock;

constexpr int kSeconds = 3;
constexpr int kSeriesTimeoutMs = 90000;
constexpr const char* kRate = "100mbit";
// A test's seconds against the interface: their median within 0.5 %, each
// one within 2 %, or within 20 KB in a second that carried little (KB
// rounding of the edges of a test).
constexpr double kMedianShare = 0.005;
constexpr double kEachShare = 0.02;
constexpr double kEachFloorBytes = 20000;
// Where the 1 s window may end. The driver's own seconds end at their
// "second_ends"; the report's instants are on the realtime clock, read
// into the counters' steady clock within a few milliseconds. The UDP upload
// tests record the node's figure, over the node's period nearest to the
// driver's second, which ends up to a second before or after it.
constexpr auto kOwnSecondSlack = 50ms;
constexpr auto kNodePeriodSlack = 1s;
constexpr auto kWindowStep = 5ms;
// A machine busy enough to hold a program up for much of a second spoils a
// series for this comparison: another one runs then. A counting fault is off
// in every attempt.
constexpr int kAttempts = 3;

bool IsUdpUpload(int test) {
    return test == 4 || test == 6;
}
bool Downloads(int test) {
    return test == 2 || test == 3 || test == 5 || test == 6;
}
bool Uploads(int test) {
    return test != 2 && test != 5;
}

// One recorded second against the 1 s window of the interface nearest to it.
struct SecondCheck {
    double measured = 0;
    double kernel = 0;

    double Share() const { return kernel > 0 ? std::fabs(measured - kernel) / kernel : 1.0; }
    bool Agrees() const {
        return std::fabs(measured - kernel) <= std::max(kEachShare * kernel, kEachFloorBytes);
    }
};

struct DirectionCheck {
    std::string what;
    std::vector<SecondCheck> seconds;

    double MedianShare() const {
        std::vector<double> shares;
        for (const SecondCheck& second : seconds)
            shares.push_back(second.Share());
        std::sort(shares.begin(), shares.end());
        const size_t middle = shares.size() / 2;
        return shares.size() % 2 ? shares[middle] : (shares[middle - 1] + shares[middle]) / 2;
    }
    bool Agrees() const {
        return !seconds.empty() && MedianShare() <= kMedianShare &&
               std::all_of(seconds.begin(), seconds.end(),
                           [](const SecondCheck& second) { return second.Agrees(); });
    }
};

// The interface's bytes over the 1 s window ending within `slack` of `end`
// that lies nearest to `measured`; waits briefly until the trace passes it.
std::optional<double> NearestWindow(const CounterTrace& trace, bool received, Clock::time_point end,
                                    std::chrono::milliseconds slack, double measured) {
    for (int wait = 0; wait < 100 && !trace.ReceivedIpBytes(end + slack - 1s, end + slack); ++wait)
        std::this_thread::sleep_for(10ms);
    std::optional<double> nearest;
    for (auto at = end - slack; at <= end + slack; at += kWindowStep) {
        const std::optional<double> bytes =
            received ? trace.ReceivedIpBytes(at - 1s, at) : trace.SentIpBytes(at - 1s, at);
        if (bytes && (!nearest || std::fabs(*bytes - measured) < std::fabs(*nearest - measured)))
            nearest = bytes;
    }
    return nearest;
}

class HeadlessSeriesPathTest : public ProcessPathTest,
                               public ::testing::WithParamInterface<IpFamily> {
  protected:
    void SetUp() override {
        ProcessPathTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (std::system("command -v ethtool >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ethtool is missing";
        for (const auto& [ns, interface] : {std::pair{net->DriverNs(), net->DriverIf()},
                                            std::pair{net->RouterNs(), net->RouterDriverIf()},
                                            std::pair{net->RouterNs(), net->RouterNodeIf()},
                                            std::pair{net->NodeNs(), net->NodeIf()}})
            Run(ns, "ethtool -K " + interface + " tso off gso off gro off");
        ASSERT_TRUE(net->ShapeHost(false, kRate, "50ms")) << net->Error();
        ASSERT_TRUE(net->ShapeHost(true, kRate, "50ms")) << net->Error();
    }

    // One series of the six tests; every recorded second against the trace.
    void RunSeries(int attempt, const CounterTrace& trace, std::vector<DirectionCheck>* checks) {
        const std::string jsonPath = Path("series-" + std::to_string(attempt) + ".json");
        const std::unique_ptr<ChildProcess> driver =
            StartDriver(RoutedNetns::DriverAddress(GetParam()), "1,2,3,4,5,6", kSeconds, jsonPath,
                        RoutedNetns::NodeAddress(GetParam()));
        ASSERT_EQ(driver->Wait(kSeriesTimeoutMs), std::optional<int>(0)) << driver->AllOutput();
        const QJsonObject root = ReadJson(jsonPath);
        ASSERT_EQ(root["end"].toString(), "finished");
        EXPECT_EQ(root["capture_drops"].toInteger(), 0) << "the capture lost datagrams";
        for (int id = 1; id <= 6; ++id) {
            const QJsonObject test = TestOf(root, id);
            const QJsonArray ends = test["second_ends"].toArray();
            ASSERT_EQ(ends.size(), kSeconds) << "test " << id;
            for (const bool download : {false, true}) {
                if (download ? !Downloads(id) : !Uploads(id))
                    continue;
                const QJsonArray samples =
                    test[download ? "download" : "upload"].toObject()["samples"].toArray();
                ASSERT_EQ(samples.size(), kSeconds) << "test " << id;
                DirectionCheck check{
                    "test " + std::to_string(id) + (download ? " download" : " upload"), {}};
                const auto slack =
                    !download && IsUdpUpload(id) ? kNodePeriodSlack : kOwnSecondSlack;
                for (int k = 0; k < kSeconds; ++k) {
                    const double measured = 1000.0 * samples[k].toDouble();
                    const std::optional<double> kernel = NearestWindow(
                        trace, download, OnTraceClock(ends[k]),
                        std::chrono::duration_cast<std::chrono::milliseconds>(slack), measured);
                    ASSERT_TRUE(kernel.has_value()) << "the counters' trace does not cover it";
                    check.seconds.push_back({measured, *kernel});
                }
                checks->push_back(check);
            }
        }
    }
};

TEST_P(HeadlessSeriesPathTest, EverySecondOfTheSixTestsMatchesTheInterface) {
    StartNode(RoutedNetns::NodeAddress(GetParam()));
    ASSERT_FALSE(HasFatalFailure());
    CounterTrace trace(net->DriverNs(), net->DriverIf(), RoutedNetns::kLinkHeaderBytes, 5ms);
    ASSERT_TRUE(trace.Ok());

    std::vector<DirectionCheck> checks;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        checks.clear();
        ASSERT_NO_FATAL_FAILURE(RunSeries(attempt, trace, &checks));
        if (std::all_of(checks.begin(), checks.end(),
                        [](const DirectionCheck& check) { return check.Agrees(); }))
            break;
        std::cout << "series " << attempt << " had seconds off the interface\n";
    }
    for (const DirectionCheck& check : checks) {
        std::cout << check.what << ":";
        for (const SecondCheck& second : check.seconds)
            std::cout << " " << std::fixed << std::setprecision(1) << second.measured / 1000
                      << " KB (interface " << second.kernel / 1000 << ")";
        std::cout << ", median off by " << std::setprecision(3) << 100 * check.MedianShare()
                  << " %\n";
        EXPECT_LE(check.MedianShare(), kMedianShare) << check.what;
        for (const SecondCheck& second : check.seconds)
            EXPECT_TRUE(second.Agrees()) << check.what << ": " << second.measured / 1000
                                         << " KB, interface " << second.kernel / 1000 << " KB";
    }
}

INSTANTIATE_TEST_SUITE_P(Families, HeadlessSeriesPathTest,
                         ::testing::Values(IpFamily::V4, IpFamily::V6),
                         [](const auto& info) { return testsupport::FamilyName(info.param); });

}  // namespace
