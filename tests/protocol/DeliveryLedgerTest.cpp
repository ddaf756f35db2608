#include "protocol/DeliveryLedger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "protocol/DeliveryReporter.h"
#include "protocol/TestProtocol.h"

namespace {

using Clock = DeliveryLedger::Clock;
using std::chrono::milliseconds;

constexpr int kPeriodMs = 1000;

// One UDP upload test as the two meters see it. The node began the test at
// time 0 and closes its period m at nodeEndMs + (m - 1) s; the driver saw the
// Echo a moment later and closes its period k at driverEndMs + (k - 1) s.
// Node period m carries 100000 + m bytes, driver period k sends 200000 + k,
// so every figure tells where it came from.
struct Scenario {
    const char* name;
    int nodeEndMs;    // end of the node's period 1, 1 to 1000
    int driverEndMs;  // end of the driver's period 1, after the Echo
    int latencyMs;    // one way, node to driver
    int seconds = 10;
    int dropEvery = 0;       // every n-th report is lost
    bool duplicate = false;  // every report arrives twice
    int lateEvery = 0;       // every n-th report is overtaken by the next one
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

uint64_t NodeFigure(uint32_t m) {
    return 100000 + m;
}
double SentFigure(int k) {
    return 200000.0 + k;
}

struct Settled {
    DeliveryLedger::Sample sample;
    int atDriverPeriod;  // the driver period whose report settled it
};

struct Outcome {
    std::vector<Settled> settled;
    std::map<uint32_t, bool> arrived;  // node periods whose figure reached the driver
};

Clock::time_point At(int ms) {
    static const Clock::time_point origin = Clock::now();
    return origin + milliseconds(ms);
}

Outcome Simulate(const Scenario& s, int ledgerTest = UdpUpload) {
    struct Event {
        int ms;
        int order;  // reports before the driver's report at the same instant
        std::vector<char> datagram;
        int driverPeriod = 0;  // 0 for a report
    };
    std::vector<Event> events;
    Outcome outcome;

    // The driver's test ends at its period seconds + 1; the node hears the
    // next TestMessage one latency later and reports no more.
    const int driverEnd = s.driverEndMs + s.seconds * kPeriodMs;
    const int nodeStops = driverEnd + s.latencyMs;

    DeliveryReporter reporter;
    reporter.Begin(UdpUpload, static_cast<uint16_t>(s.seconds), "198.18.0.2", 20000);
    for (uint32_t m = 1;; ++m) {
        const int end = s.nodeEndMs + static_cast<int>(m - 1) * kPeriodMs;
        if (end >= nodeStops)
            break;
        const auto outgoing = reporter.OnPeriod(static_cast<float>(NodeFigure(m)));
        if (!outgoing)
            break;
        if (s.dropEvery && m % s.dropEvery == 0)
            continue;
        int arrival = end + s.latencyMs;
        if (s.lateEvery && m % s.lateEvery == 0)
            arrival += kPeriodMs + 100;
        if (arrival < s.latencyMs)  // before the Echo: the ledger was not begun yet
            continue;
        const std::vector<char> bytes(outgoing->datagram.begin(), outgoing->datagram.end());
        events.push_back({arrival, 0, bytes});
        if (s.duplicate)
            events.push_back({arrival + 3, 0, bytes});
    }
    for (int k = 1; k <= s.seconds + 1; ++k)
        events.push_back({s.driverEndMs + (k - 1) * kPeriodMs, 1, {}, k});
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return a.ms != b.ms ? a.ms < b.ms : a.order < b.order;
    });

    DeliveryLedger ledger;
    ledger.Begin(ledgerTest);
    bool over = false;
    for (const Event& event : events) {
        if (event.driverPeriod == 0) {
            if (!over && ledger.OnDatagram(event.datagram.data(),
                                           static_cast<int>(event.datagram.size()), At(event.ms))) {
                const auto report = DecodeDeliveryReport(
                    event.datagram.data(), static_cast<int>(event.datagram.size()), UdpUpload);
                for (uint32_t m = 1; m <= report->sequence; ++m)
                    if (report->BytesOf(m))
                        outcome.arrived[m] = true;
            }
            continue;
        }
        const bool ended = event.driverPeriod > s.seconds;
        if (!ended) {
            EXPECT_EQ(ledger.OnSentPeriod(SentFigure(event.driverPeriod), At(event.ms)),
                      ledger.Test() ? event.driverPeriod : 0);
        }
        for (const auto& sample : ledger.Settle(ended))
            outcome.settled.push_back({sample, event.driverPeriod});
        over = ended;
    }
    return outcome;
}

// The node period whose end lies nearest to the end of driver period k.
double Position(const Scenario& s, int k) {
    const double driverEnd = s.driverEndMs + (k - 1) * kPeriodMs;
    return (driverEnd - (s.nodeEndMs - kPeriodMs)) / kPeriodMs;
}

class DeliveryLedgerScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(DeliveryLedgerScenario, EveryPeriodGetsTheBestNodeFigureThatArrived) {
    const Scenario& s = GetParam();
    const Outcome outcome = Simulate(s);
    ASSERT_EQ(outcome.settled.size(), static_cast<size_t>(s.seconds));
    for (int k = 1; k <= s.seconds; ++k) {
        const DeliveryLedger::Sample& sample = outcome.settled[k - 1].sample;
        SCOPED_TRACE("driver period " + std::to_string(k));
        EXPECT_EQ(sample.period, k);
        EXPECT_EQ(sample.sentBytes, SentFigure(k));
        ASSERT_TRUE(sample.fromNode);
        EXPECT_EQ(sample.deliveredBytes, static_cast<double>(NodeFigure(sample.nodePeriod)));

        const double position = Position(s, k);
        const auto best = static_cast<uint32_t>(std::max(1.0, std::round(position)));
        if (outcome.arrived.count(best)) {
            EXPECT_EQ(sample.nodePeriod, best) << "position " << position;
        } else {  // lost for good: the nearest figure that came stands in
            const double distance = std::fabs(position - sample.nodePeriod);
            EXPECT_LT(distance, 2.0) << "position " << position;
            for (const auto& [m, came] : outcome.arrived)
                EXPECT_GE(std::fabs(position - m), distance) << "node period " << m << " came";
        }
    }
}

TEST_P(DeliveryLedgerScenario, PeriodsSettleSoonAfterTheyClose) {
    const Scenario& s = GetParam();
    const Outcome outcome = Simulate(s);
    const int allowed = (s.dropEvery || s.lateEvery) ? DeliveryLedger::kPatiencePeriods : 1;
    for (const Settled& settled : outcome.settled) {
        const int k = settled.sample.period;
        EXPECT_LE(settled.atDriverPeriod, std::min(k + allowed, s.seconds + 1)) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Phases, DeliveryLedgerScenario,
    ::testing::Values(Scenario{"nodeJustAhead", 50, 300, 2},
                      Scenario{"nodeBehindByAQuarter", 560, 300, 2},
                      Scenario{"nodeBehindByNearlyHalf", 750, 300, 2},
                      Scenario{"nodeBehindByMoreThanHalf", 900, 300, 2},
                      Scenario{"nodeAheadByMoreThanHalf", 80, 950, 2},
                      Scenario{"slowPath", 400, 350, 60}, Scenario{"oneSecondTest", 700, 100, 2, 1},
                      Scenario{"everyThirdLost", 750, 300, 2, 10, 3},
                      Scenario{"everyThirdLostNodeAhead", 100, 800, 2, 10, 3},
                      Scenario{"everySecondLost", 400, 300, 2, 12, 2},
                      Scenario{"lastBestLostNextLate", 100, 400, 2, 6, 3, false, 7},
                      Scenario{"duplicated", 600, 300, 2, 10, 0, true},
                      Scenario{"reordered", 600, 300, 2, 10, 0, false, 3},
                      Scenario{"lostDuplicatedReordered", 300, 700, 5, 30, 3, true, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DeliveryLedgerTest, WithoutReportsTheDriversOwnFigureIsGivenAFewPeriodsLate) {
    const Scenario silent{"silent", 600, 300, 2, 6, 1};  // every report lost
    const Outcome outcome = Simulate(silent);
    ASSERT_EQ(outcome.settled.size(), 6u);
    for (const Settled& settled : outcome.settled) {
        const int k = settled.sample.period;
        EXPECT_FALSE(settled.sample.fromNode) << k;
        EXPECT_EQ(settled.sample.nodePeriod, 0u);
        EXPECT_EQ(settled.sample.deliveredBytes, SentFigure(k));
        EXPECT_EQ(settled.sample.LossPercent(), 0.0);
        EXPECT_EQ(settled.atDriverPeriod, std::min(k + DeliveryLedger::kSilentPeriods, 7)) << k;
    }
}

TEST(DeliveryLedgerTest, ReportsOfAnotherTestAndTestLoadAreNotTaken) {
    DeliveryReporter reporter;
    reporter.Begin(UdpUpload, 30, "198.18.0.2", 20000);
    const auto outgoing = reporter.OnPeriod(1000.0f);
    ASSERT_TRUE(outgoing);
    const auto* report = reinterpret_cast<const char*>(outgoing->datagram.data());
    const int size = static_cast<int>(outgoing->datagram.size());

    DeliveryLedger ledger;
    EXPECT_FALSE(ledger.OnDatagram(report, size, At(0))) << "before any test";
    ledger.Begin(UdpUploadDownload);
    EXPECT_FALSE(ledger.OnDatagram(report, size, At(0))) << "a report of test 4 in test 6";
    const std::vector<char> load(kPayloadSize, 0x11);
    EXPECT_FALSE(ledger.OnDatagram(load.data(), kPayloadSize, At(0)));
    EXPECT_FALSE(ledger.HeardFromNode());

    ledger.Begin(UdpUpload);
    EXPECT_TRUE(ledger.OnDatagram(report, size, At(0)));
    EXPECT_TRUE(ledger.HeardFromNode());
}

TEST(DeliveryLedgerTest, OutsideTheUdpUploadTestsNothingIsKept) {
    for (int test : {0, int{TcpUpload}, int{TcpUploadDownload}, int{UdpDownload}}) {
        const Outcome outcome = Simulate(Scenario{"other", 400, 300, 2, 5}, test);
        EXPECT_TRUE(outcome.settled.empty()) << test;
    }
}

TEST(DeliveryLedgerTest, BeginDropsThePreviousTest) {
    DeliveryReporter reporter;
    reporter.Begin(UdpUpload, 30, "198.18.0.2", 20000);
    const auto outgoing = reporter.OnPeriod(5000.0f);
    DeliveryLedger ledger;
    ledger.Begin(UdpUpload);
    ASSERT_TRUE(ledger.OnDatagram(reinterpret_cast<const char*>(outgoing->datagram.data()),
                                  static_cast<int>(outgoing->datagram.size()), At(1000)));
    EXPECT_EQ(ledger.OnSentPeriod(6000.0, At(1200)), 1);
    EXPECT_EQ(ledger.SentPeriods(), 1);

    ledger.Begin(UdpUpload);
    EXPECT_FALSE(ledger.HeardFromNode());
    EXPECT_EQ(ledger.SentPeriods(), 0);
    EXPECT_TRUE(ledger.Settle(true).empty());
    EXPECT_EQ(ledger.OnSentPeriod(7000.0, At(2200)), 1);
    const auto samples = ledger.Settle(true);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_FALSE(samples[0].fromNode);
    EXPECT_EQ(samples[0].sentBytes, 7000.0);
}

TEST(DeliveryLedgerTest, AReportNumberedBeyondAnyTestDoesNotBreakMatching) {
    DeliveryReport report;
    report.test = UdpUpload;
    report.sequence = UINT32_MAX;
    report.bytes = {1, 2, 3, 4};
    const auto wire = EncodeDeliveryReport(report);
    DeliveryLedger ledger;
    ledger.Begin(UdpUpload);
    ASSERT_TRUE(ledger.OnDatagram(reinterpret_cast<const char*>(wire.data()),
                                  static_cast<int>(wire.size()), At(1000)));
    ledger.OnSentPeriod(9000.0, At(1300));
    const auto samples = ledger.Settle(true);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_FALSE(samples[0].fromNode);
    EXPECT_EQ(samples[0].deliveredBytes, 9000.0);
}

struct LossRow {
    const char* name;
    double sent;
    double delivered;
    double loss;
};

class DeliveryLedgerLoss : public ::testing::TestWithParam<LossRow> {};

TEST_P(DeliveryLedgerLoss, IsSentMinusDeliveredOverSent) {
    DeliveryLedger::Sample sample;
    sample.sentBytes = GetParam().sent;
    sample.deliveredBytes = GetParam().delivered;
    sample.fromNode = true;
    EXPECT_NEAR(sample.LossPercent(), GetParam().loss, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Losses, DeliveryLedgerLoss,
                         ::testing::Values(LossRow{"none", 12e6, 12e6, 0.0},
                                           LossRow{"tenPercent", 1000, 900, 10.0},
                                           LossRow{"allLost", 250e6, 0, 100.0},
                                           LossRow{"shapedPath", 226e6, 12.2e6, 94.60176991150442},
                                           LossRow{"nothingSent", 0, 0, 0.0},
                                           LossRow{"moreArrivedThanSent", 1000, 1100, -10.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeliveryLedgerTest, ReportsArriveWhileTheMeterSettles) {
    DeliveryLedger ledger;
    ledger.Begin(UdpUploadDownload);
    std::thread receiver([&ledger] {
        DeliveryReporter reporter;
        reporter.Begin(UdpUploadDownload, 400, "198.18.0.2", 20000);
        for (int m = 1; m <= 400; ++m) {
            const auto outgoing = reporter.OnPeriod(static_cast<float>(NodeFigure(m)));
            ledger.OnDatagram(reinterpret_cast<const char*>(outgoing->datagram.data()),
                              static_cast<int>(outgoing->datagram.size()), At(m * kPeriodMs + 5));
        }
    });
    size_t settled = 0;
    for (int k = 1; k <= 400; ++k) {
        ledger.OnSentPeriod(SentFigure(k), At(k * kPeriodMs + 300));
        settled += ledger.Settle(false).size();
    }
    receiver.join();
    settled += ledger.Settle(true).size();
    EXPECT_EQ(settled, 400u);
}

}  // namespace
