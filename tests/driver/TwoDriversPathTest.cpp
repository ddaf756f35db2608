// Two drivers on one host against one node at once, Velthar and Morquin as
// processes without windows: driver A (the host's first address) floods
// test 4, driver B (its second address, on the same interface) runs test 1;
// B's address is a second IPv4 one, or the host's IPv6 address, when the
// node hosts on all its addresses and serves both families at once.
// Both capture the same interface and see each other's load; each must
// count only its own. The router gives each address a link of its own
// towards the node (RoutedNetns::SplitDriverPaths), so the kernel counters
// of each link are what that driver's flows carried: every recorded second
// of each driver's JSON report is held against them over the same second
// ("second_ends"), and A's delivered figure against them over the node
// period it came from.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CounterTrace.h"
#include "ProcessPathTest.h"
#include "ReportSniffer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::CounterTrace;
using testsupport::IpFamily;
using testsupport::ReportSniffer;
using testsupport::RoutedNetns;
using Clock = CounterTrace::Clock;

// Each address leaves the driver's host through a token bucket of its own,
// ahead of both captures: the flood takes what its bucket allows, steadily,
// and nothing of B's. Nothing past the driver's interface queues or drops.
constexpr const char* kFloodRate = "100mbit";
constexpr const char* kUploadRate = "50mbit";
constexpr double kFloodBytesPerSecond = 100e6 / 8;
constexpr double kUploadBytesPerSecond = 50e6 / 8;
// A's test is the longer one, and B starts a second later: B's test begins
// after A's flood has begun, and ends before A's flood ends (a period or
// more after A's last recorded second).
constexpr int kFloodSeconds = 4;
constexpr int kUploadSeconds = 3;
constexpr auto kSecondDriverAfter = 1s;
constexpr int kSeriesTimeoutMs = 60000;
// Counter readings every 5 ms: a second's edge interpolates within a few
// KB of a steady flow.
constexpr auto kTraceInterval = 5ms;

// A figure against its flows: within 2 %, or within 20 KB in a second that
// carried little (the edges of the other driver's test, KB rounding).
// Counting the other driver's load would add 6,000 KB or more.
constexpr double kAllowedShare = 0.02;
constexpr double kAllowedFloorBytes = 20000;
// A machine busy enough to hold a program up for much of a second spoils an
// attempt for this comparison: another one runs then. A counting fault is
// off in every attempt.
constexpr int kAttempts = 3;

// One recorded figure of one second and what the driver's own flows (or,
// for other traffic, the other driver's) carried over the same stretch.
struct Comparison {
    std::string what;
    double measured = 0;
    double carried = 0;

    double Allowed() const { return std::max(kAllowedShare * carried, kAllowedFloorBytes); }
    bool Agrees() const { return std::fabs(measured - carried) <= Allowed(); }
    std::string Text() const {
        std::ostringstream text;
        text << what << ": " << std::fixed << std::setprecision(1) << measured / 1000
             << " KB, its flows " << carried / 1000 << " KB ("
             << (carried > 0 ? 100 * (measured - carried) / carried : 0.0) << " %)";
        return text.str();
    }
};

// The bytes a trace counted leaving the router towards the node between two
// instants, waiting briefly until its readings pass the later one.
double CarriedBytes(const CounterTrace& trace, Clock::time_point from, Clock::time_point to) {
    for (int wait = 0; wait < 100; ++wait) {
        if (const std::optional<double> bytes = trace.SentIpBytes(from, to))
            return *bytes;
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the counters' trace does not cover the series";
    return 0;
}

// When the node's periods of one test 4 ended, from its delivery reports as
// they passed the router: each report leaves once the node's capture got
// past its period's end, a little later each time, so the earliest one
// fixes where the node's seconds end.
std::optional<Clock::time_point> NodePeriodZero(const std::vector<ReportSniffer::Seen>& reports) {
    std::optional<Clock::time_point> zero;
    for (const ReportSniffer::Seen& seen : reports) {
        if (seen.report.test != 4)
            continue;
        const Clock::time_point candidate = seen.at - seen.report.sequence * 1s;
        if (!zero || candidate < *zero)
            zero = candidate;
    }
    return zero;
}

struct Attempt {
    std::vector<Comparison> comparisons;
    // False when the two tests did not overlap as planned (a program held
    // up at its start): the attempt then shows nothing of the other load.
    bool atOnce = true;
    std::string notAtOnce;

    bool Agrees() const {
        return atOnce && std::all_of(comparisons.begin(), comparisons.end(),
                                     [](const Comparison& c) { return c.Agrees(); });
    }
};

// The family of driver B's addresses (the node hosts on its IPv4 address
// and serves driver B in either family on the same interface).
struct DriversRow {
    const char* name;
    IpFamily driverB;
};

void PrintTo(const DriversRow& row, std::ostream* out) {
    *out << row.name;
}

class TwoDriversPathTest : public ProcessPathTest,
                           public ::testing::WithParamInterface<DriversRow> {
  protected:
    void SetUp() override {
        ProcessPathTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (std::system("command -v ethtool >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "ethtool is missing";
        const bool byFamily = GetParam().driverB == IpFamily::V6;
        ASSERT_TRUE(byFamily ? net->SplitDriverPathsByFamily() : net->SplitDriverPaths())
            << net->Error();
        ASSERT_TRUE(net->ShapeDriverAddresses(kFloodRate, kUploadRate)) << net->Error();
    }

    // One attempt: A's test 4 and B's test 1 at once, each second of both
    // reports against the traces of the two links.
    void RunAttempt(int number, const CounterTrace& floodPath, const CounterTrace& uploadPath,
                    const ReportSniffer& sniffer, Attempt* attempt) {
        const size_t reportsBefore = sniffer.Reports().size();
        const std::string floodJson = Path("flood-" + std::to_string(number) + ".json");
        const std::string uploadJson = Path("upload-" + std::to_string(number) + ".json");
        const auto flood = StartDriver(RoutedNetns::kDriverAddress, "4", kFloodSeconds, floodJson);
        std::this_thread::sleep_for(kSecondDriverAfter);
        const auto upload = StartDriver(net->SecondPathDriverAddress(), "1", kUploadSeconds,
                                        uploadJson, RoutedNetns::NodeAddress(GetParam().driverB));
        ASSERT_EQ(upload->Wait(kSeriesTimeoutMs), std::optional<int>(0)) << upload->AllOutput();
        ASSERT_EQ(flood->Wait(kSeriesTimeoutMs), std::optional<int>(0)) << flood->AllOutput();
        std::cout << "driver A:\n" << flood->Stdout() << "driver B:\n" << upload->Stdout();

        QJsonObject floodTest, uploadTest;
        ASSERT_NO_FATAL_FAILURE(ReadTest(floodJson, 4, kFloodSeconds, &floodTest));
        ASSERT_NO_FATAL_FAILURE(ReadTest(uploadJson, 1, kUploadSeconds, &uploadTest));
        const std::vector<ReportSniffer::Seen> all = sniffer.Reports();
        const auto zero = NodePeriodZero(
            std::vector<ReportSniffer::Seen>(all.begin() + reportsBefore, all.end()));
        ASSERT_TRUE(zero.has_value()) << "no delivery report passed the router";

        CompareUpload(uploadTest, floodPath, uploadPath, attempt);
        CompareFlood(floodTest, *zero, floodPath, uploadPath, attempt);
    }

    // The report's test `id` with a figure of each kind for every one of
    // its `seconds`.
    static void ReadTest(const std::string& json, int id, int seconds, QJsonObject* test) {
        const QJsonObject root = ReadJson(json);
        ASSERT_EQ(root["end"].toString(), "finished") << json;
        EXPECT_EQ(root["capture_drops"].toInteger(), 0) << "the capture lost datagrams";
        *test = TestOf(root, id);
        const QJsonObject upload = (*test)["upload"].toObject();
        std::vector<QJsonArray> perSecond = {
            (*test)["second_ends"].toArray(), upload["samples"].toArray(),
            (*test)["other_traffic"].toObject()["upload"].toArray()};
        if (id == 4) {
            perSecond.push_back(upload["sent"].toArray());
            perSecond.push_back(upload["from_node"].toArray());
        }
        for (const QJsonArray& figures : perSecond)
            ASSERT_EQ(figures.size(), seconds) << "test " << id << " in " << json;
    }

    // B's TCP upload is its own link's; what else left the interface in its
    // seconds is A's.
    static void CompareUpload(const QJsonObject& test, const CounterTrace& floodPath,
                              const CounterTrace& uploadPath, Attempt* attempt) {
        const QJsonArray ends = test["second_ends"].toArray();
        const QJsonArray samples = test["upload"].toObject()["samples"].toArray();
        const QJsonArray other = test["other_traffic"].toObject()["upload"].toArray();
        for (int k = 0; k < ends.size(); ++k) {
            const Clock::time_point to = OnTraceClock(ends[k]);
            const std::string second = " second " + std::to_string(k + 1);
            attempt->comparisons.push_back({"B test 1 upload" + second,
                                            1000.0 * samples[k].toDouble(),
                                            CarriedBytes(uploadPath, to - 1s, to)});
            const double flooded = CarriedBytes(floodPath, to - 1s, to);
            attempt->comparisons.push_back(
                {"B other traffic up" + second, 1000.0 * other[k].toDouble(), flooded});
            if (flooded < 0.5 * kFloodBytesPerSecond) {
                attempt->atOnce = false;
                attempt->notAtOnce = "A's flood did not run through B's" + second;
            }
        }
    }

    // A's sent figure and its other traffic by its own seconds; its
    // delivered figure, the node's, by the node period whose end lies
    // nearest to the second's end (either, where the two lie nearly as near:
    // the driver places the node's periods by its reports' arrival).
    static void CompareFlood(const QJsonObject& test, Clock::time_point nodeZero,
                             const CounterTrace& floodPath, const CounterTrace& uploadPath,
                             Attempt* attempt) {
        const QJsonArray ends = test["second_ends"].toArray();
        const QJsonObject upload = test["upload"].toObject();
        const QJsonArray delivered = upload["samples"].toArray();
        const QJsonArray sent = upload["sent"].toArray();
        const QJsonArray fromNode = upload["from_node"].toArray();
        const QJsonArray other = test["other_traffic"].toObject()["upload"].toArray();
        int secondsBesideB = 0;
        for (int k = 0; k < ends.size(); ++k) {
            const Clock::time_point to = OnTraceClock(ends[k]);
            const std::string second = " second " + std::to_string(k + 1);
            attempt->comparisons.push_back({"A test 4 sent" + second, 1000.0 * sent[k].toDouble(),
                                            CarriedBytes(floodPath, to - 1s, to)});
            const double uploaded = CarriedBytes(uploadPath, to - 1s, to);
            attempt->comparisons.push_back(
                {"A other traffic up" + second, 1000.0 * other[k].toDouble(), uploaded});
            secondsBesideB += uploaded >= 0.5 * kUploadBytesPerSecond;

            EXPECT_TRUE(fromNode[k].toBool()) << "A" << second << " has no figure of the node's";
            const double periods = std::chrono::duration<double>(to - nodeZero).count();
            std::vector<double> nearest = {std::round(periods)};
            if (std::fabs(periods - nearest[0]) > 0.4)
                nearest.push_back(periods < nearest[0] ? nearest[0] - 1 : nearest[0] + 1);
            Comparison best;
            for (const double m : nearest) {
                const Clock::time_point end =
                    nodeZero + std::chrono::duration_cast<Clock::duration>(m * 1s);
                Comparison candidate{"A test 4 delivered" + second + " (node period " +
                                         std::to_string(static_cast<int>(m)) + ")",
                                     1000.0 * delivered[k].toDouble(),
                                     CarriedBytes(floodPath, end - 1s, end)};
                if (best.what.empty() || std::fabs(candidate.measured - candidate.carried) <
                                             std::fabs(best.measured - best.carried))
                    best = candidate;
            }
            attempt->comparisons.push_back(best);
        }
        if (secondsBesideB < kUploadSeconds - 1) {
            attempt->atOnce = false;
            attempt->notAtOnce =
                "B's upload ran through " + std::to_string(secondsBesideB) + " of A's seconds only";
        }
    }
};

TEST_P(TwoDriversPathTest, EachDriverCountsItsOwnFlowsOnly) {
    CounterTrace floodPath(net->RouterNs(), net->RouterNodeIf(), RoutedNetns::kLinkHeaderBytes,
                           kTraceInterval);
    CounterTrace uploadPath(net->RouterNs(), net->RouterSecondNodeIf(),
                            RoutedNetns::kLinkHeaderBytes, kTraceInterval);
    ReportSniffer sniffer(net->RouterNs(), net->RouterNodeIf());
    ASSERT_TRUE(floodPath.Ok() && uploadPath.Ok() && sniffer.Ok());
    StartNode(RoutedNetns::kNodeAddress);
    ASSERT_FALSE(HasFatalFailure());

    Attempt attempt;
    for (int number = 1; number <= kAttempts; ++number) {
        attempt = Attempt{};
        ASSERT_NO_FATAL_FAILURE(RunAttempt(number, floodPath, uploadPath, sniffer, &attempt));
        for (const Comparison& comparison : attempt.comparisons)
            std::cout << (comparison.Agrees() ? "  " : "! ") << comparison.Text() << "\n";
        if (attempt.Agrees())
            break;
        std::cout << "attempt " << number << " "
                  << (attempt.atOnce ? "had figures off their flows" : attempt.notAtOnce) << "\n";
    }
    ASSERT_TRUE(attempt.atOnce) << "in every attempt, " << attempt.notAtOnce;
    for (const Comparison& comparison : attempt.comparisons) {
        EXPECT_TRUE(comparison.Agrees())
            << comparison.Text() << ", allowed " << comparison.Allowed() / 1000 << " KB";
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, TwoDriversPathTest,
                         ::testing::Values(DriversRow{"TwoIpv4Addresses", IpFamily::V4},
                                           DriversRow{"Ipv4AndIpv6", IpFamily::V6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
