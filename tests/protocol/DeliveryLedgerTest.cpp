#include "protocol/DeliveryLedger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "protocol/TestProtocol.h"

namespace {

using Clock = DeliveryLedger::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr int kPeriodMs = 1000;

Clock::time_point At(double ms) {
    static const Clock::time_point origin = Clock::now();
    return origin + microseconds(static_cast<int64_t>(std::llround(ms * 1000.0)));
}

// Node period m carries 100000 + m bytes, driver period k sends 200000 + k,
// so every figure tells where it came from.
uint64_t NodeFigure(uint32_t m) {
    return 100000 + m;
}
double SentFigure(int k) {
    return 200000.0 + k;
}

// Periods a version 1 report carries, in 44 bytes.
constexpr int kVersion1 = DeliveryReport::kVersion1Periods;

// A node's report of periods up to `sequence`, each with NodeFigure: version
// 2 with up to `carried` periods, or version 1 when `carried` is kVersion1.
std::vector<char> ReportOf(int test, uint32_t sequence, int carried = DeliveryReport::kMaxPeriods) {
    if (carried == kVersion1) {
        std::vector<char> wire(DeliveryReport::kVersion1Size, 0);
        const auto put = [&wire](size_t at, uint64_t value, size_t size) {
            for (size_t i = 0; i < size; ++i)
                wire[at + i] = static_cast<char>(value >> (8 * i));
        };
        put(0, DeliveryReport::kMagic, 4);
        put(4, DeliveryReport::kVersion1, 1);
        put(5, static_cast<uint64_t>(test), 1);
        put(8, sequence, 4);
        for (uint32_t back = 0; back < kVersion1 && back < sequence; ++back)
            put(12 + 8 * back, NodeFigure(sequence - back), 8);
        return wire;
    }
    DeliveryReport report;
    report.test = static_cast<uint8_t>(test);
    report.sequence = sequence;
    for (uint32_t back = 0; back < static_cast<uint32_t>(carried) && back < sequence; ++back)
        report.bytes.push_back(NodeFigure(sequence - back));
    const auto wire = EncodeDeliveryReport(report);
    return std::vector<char>(wire.begin(), wire.end());
}

bool Offer(DeliveryLedger& ledger, const std::vector<char>& datagram, double atMs) {
    return ledger.OnDatagram(datagram.data(), static_cast<int>(datagram.size()), At(atMs));
}

// One UDP upload test as the two meters see it, on the driver's clock. The
// node began its reports at time 0 and closes its period m at
// nodeEndMs + (m - 1)·P·(1 + ppm/10^6); the Echo reaches the driver one
// latency later, within the driver's lead-in period, which ends at
// driverEndMs; the driver's second k ends at driverEndMs + k·P.
struct Scenario {
    const char* name;
    int nodeEndMs;    // end of the node's period 1, 1 to 1000
    int driverEndMs;  // end of the driver's lead-in period, after the Echo
    int latencyMs;    // one way, node to driver
    int seconds = 10;
    int dropEvery = 0;       // every n-th report is lost
    bool duplicate = false;  // every report arrives twice
    int lateEvery = 0;       // every n-th report is overtaken by the next one
    double ppm = 0;          // how much longer the node's period is than the driver's
    int carried = DeliveryReport::kMaxPeriods;  // periods per report; kVersion1: a v1 node
    uint32_t lostUntil = 0;                     // every report before this one is lost (a flood)
    int test = UdpUpload;
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

struct Settled {
    DeliveryLedger::Sample sample;
    int atDriverPeriod;  // the driver period whose report settled it
};

struct Outcome {
    std::vector<Settled> settled;
    std::map<uint32_t, bool> arrived;  // node periods whose figure reached the driver
    std::vector<double> nodeEnds;      // index m: when node period m ended, as seen by the driver
};

double NodeEnd(const Scenario& s, uint32_t m) {
    return s.nodeEndMs + (m - 1.0) * kPeriodMs * (1.0 + s.ppm * 1e-6);
}

double DriverEnd(const Scenario& s, int k) {
    return s.driverEndMs + static_cast<double>(k) * kPeriodMs;
}

Outcome Simulate(const Scenario& s, int ledgerTest = -1) {
    struct Event {
        double ms;
        int order;  // reports before the driver's report at the same instant
        uint32_t sequence = 0;
        int driverPeriod = -1;  // -1 for a report
    };
    std::vector<Event> events;
    Outcome outcome;

    // The driver's test ends at its period seconds + 1; the node hears the
    // next TestMessage one latency later and reports no more.
    const double nodeStops = DriverEnd(s, s.seconds + 1) + s.latencyMs;
    const uint32_t lastReport = LastReportedPeriod(s.seconds);
    outcome.nodeEnds.push_back(0);
    for (uint32_t m = 1; m <= lastReport; ++m) {
        const double end = NodeEnd(s, m);
        if (end >= nodeStops)
            break;
        outcome.nodeEnds.push_back(end + s.latencyMs);
        if ((s.dropEvery && m % s.dropEvery == 0) || m < s.lostUntil)
            continue;
        double arrival = end + s.latencyMs;
        if (s.lateEvery && m % s.lateEvery == 0)
            arrival += kPeriodMs + 100;
        events.push_back({arrival, 0, m});
        if (s.duplicate)
            events.push_back({arrival + 3, 0, m});
    }
    for (int k = 0; k <= s.seconds + 1; ++k)
        events.push_back({DriverEnd(s, k), 1, 0, k});
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        return a.ms != b.ms ? a.ms < b.ms : a.order < b.order;
    });

    DeliveryLedger ledger;
    ledger.Begin(ledgerTest >= 0 ? ledgerTest : s.test, static_cast<uint16_t>(s.seconds),
                 At(s.latencyMs));
    bool over = false;
    for (const Event& event : events) {
        if (event.driverPeriod < 0) {
            if (!over && Offer(ledger, ReportOf(s.test, event.sequence, s.carried), event.ms)) {
                for (uint32_t back = 0;
                     back < static_cast<uint32_t>(s.carried) && back < event.sequence; ++back)
                    outcome.arrived[event.sequence - back] = true;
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
    EXPECT_EQ(ledger.Unsettled(), 0);
    return outcome;
}

// The whole node period (from 2 on) whose end, as the driver sees it, lies
// nearest to the end of the driver's second k.
uint32_t NearestWholeNodePeriod(const Outcome& outcome, double driverEnd) {
    const uint32_t first = DeliveryLedger::kFirstWholeNodePeriod;
    const auto after =
        std::lower_bound(outcome.nodeEnds.begin() + first, outcome.nodeEnds.end(), driverEnd);
    auto best = static_cast<uint32_t>(after - outcome.nodeEnds.begin());
    if (best == outcome.nodeEnds.size() || (best > first && driverEnd - outcome.nodeEnds[best - 1] <
                                                                outcome.nodeEnds[best] - driverEnd))
        --best;
    return best;
}

class DeliveryLedgerScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(DeliveryLedgerScenario, EverySecondGetsTheBestWholeNodeFigureThatArrived) {
    const Scenario& s = GetParam();
    const Outcome outcome = Simulate(s);
    ASSERT_EQ(outcome.settled.size(), static_cast<size_t>(s.seconds));
    for (int k = 1; k <= s.seconds; ++k) {
        const DeliveryLedger::Sample& sample = outcome.settled[k - 1].sample;
        SCOPED_TRACE("second " + std::to_string(k));
        EXPECT_EQ(sample.period, k);
        // The lead-in's figure is no second's.
        EXPECT_EQ(sample.sentBytes, SentFigure(k));
        ASSERT_TRUE(sample.fromNode);
        EXPECT_EQ(sample.deliveredBytes, static_cast<double>(NodeFigure(sample.nodePeriod)));
        EXPECT_GE(sample.nodePeriod, DeliveryLedger::kFirstWholeNodePeriod);

        const double end = DriverEnd(s, k);
        const uint32_t best = NearestWholeNodePeriod(outcome, end);
        if (outcome.arrived.count(best)) {
            EXPECT_EQ(sample.nodePeriod, best) << "driver end " << end;
        } else {  // lost for good: the nearest figure that came stands in
            const double distance = std::fabs(outcome.nodeEnds[sample.nodePeriod] - end);
            EXPECT_LT(distance, 2.0 * kPeriodMs);
            for (const auto& [m, came] : outcome.arrived) {
                if (m >= DeliveryLedger::kFirstWholeNodePeriod && m < outcome.nodeEnds.size()) {
                    EXPECT_GE(std::fabs(outcome.nodeEnds[m] - end), distance) << "period " << m;
                }
            }
        }
    }
}

TEST_P(DeliveryLedgerScenario, SecondsSettleSoonAfterTheyClose) {
    const Scenario& s = GetParam();
    const Outcome outcome = Simulate(s);
    const int allowed =
        (s.dropEvery || s.lateEvery || s.lostUntil) ? DeliveryLedger::kPatiencePeriods : 1;
    for (const Settled& settled : outcome.settled) {
        const int k = settled.sample.period;
        EXPECT_LE(settled.atDriverPeriod, std::min(k + allowed, s.seconds + 1)) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Phases, DeliveryLedgerScenario,
    ::testing::Values(
        Scenario{"nodeJustAhead", 50, 300, 2}, Scenario{"nodeBehindByAQuarter", 560, 300, 2},
        Scenario{"nodeBehindByNearlyHalf", 750, 300, 2},
        Scenario{"nodeBehindByMoreThanHalf", 900, 300, 2},
        Scenario{"nodeAheadByMoreThanHalf", 80, 950, 2},
        Scenario{"echoJustBeforeTheDriversPeriodEnds", 990, 5, 2},
        Scenario{"slowPath", 400, 350, 60}, Scenario{"oneSecondTest", 700, 100, 2, 1},
        Scenario{"everyThirdLost", 750, 300, 2, 10, 3},
        Scenario{"everyThirdLostNodeAhead", 100, 800, 2, 10, 3},
        Scenario{"everySecondLost", 400, 300, 2, 12, 2},
        Scenario{"lastBestLostNextLate", 100, 400, 2, 6, 3, false, 7},
        Scenario{"duplicated", 600, 300, 2, 10, 0, true},
        Scenario{"reordered", 600, 300, 2, 10, 0, false, 3},
        Scenario{"lostDuplicatedReordered", 300, 700, 5, 30, 3, true, 4},
        Scenario{"everyThirdLostVersion1", 750, 300, 2, 10, 3, false, 0, 0, kVersion1},
        Scenario{"lastBestLostNextLateVersion1", 100, 400, 2, 6, 3, false, 7, 0, kVersion1},
        Scenario{"lostDuplicatedReorderedVersion1", 300, 700, 5, 30, 3, true, 4, 0, kVersion1},
        Scenario{"floodedForFortySeconds", 300, 700, 5, 45, 0, false, 0, 0,
                 DeliveryReport::kMaxPeriods, 41, UdpUploadDownload},
        Scenario{"floodedUntilTheLastReport", 900, 100, 5, 60, 0, false, 0, 0,
                 DeliveryReport::kMaxPeriods, 61, UdpUploadDownload}),
    [](const auto& info) { return std::string(info.param.name); });

// Unsynchronised machines over the longest test: the node's periods are
// 200 ppm longer or shorter than the driver's, 13 s apart after 65535 s.
class DeliveryLedgerClockRate : public ::testing::TestWithParam<Scenario> {};

TEST_P(DeliveryLedgerClockRate, MatchingHoldsOverTheLongestTest) {
    const Scenario& s = GetParam();
    const Outcome outcome = Simulate(s);
    ASSERT_EQ(outcome.settled.size(), static_cast<size_t>(s.seconds));
    int mismatched = 0;
    for (const Settled& settled : outcome.settled) {
        const DeliveryLedger::Sample& sample = settled.sample;
        const double end = DriverEnd(s, sample.period);
        // The chosen node period shares at least about half of the second:
        // its end lies within half a period (and the phase's few ms of lag).
        // A node whose clock is fast reports beyond the test length for as
        // long as its count runs ahead, so the last seconds have their match.
        const auto distance = [&](uint32_t m) { return std::fabs(outcome.nodeEnds[m] - end); };
        const double enough = 0.5 * kPeriodMs + 3.0;
        const bool matchExists = distance(NearestWholeNodePeriod(outcome, end)) < enough;
        const bool shares =
            matchExists && outcome.arrived.count(NearestWholeNodePeriod(outcome, end))
                ? sample.fromNode && distance(sample.nodePeriod) < enough
                : !sample.fromNode || distance(sample.nodePeriod) < 2.0 * kPeriodMs;
        if (!shares && ++mismatched <= 5)
            ADD_FAILURE() << "second " << sample.period << " took node period " << sample.nodePeriod
                          << ", nearest " << NearestWholeNodePeriod(outcome, end);
    }
    EXPECT_EQ(mismatched, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ppm, DeliveryLedgerClockRate,
    ::testing::Values(Scenario{"nodeSlower", 600, 300, 2, 65535, 0, false, 0, 200.0},
                      Scenario{"nodeFaster", 600, 300, 2, 65535, 0, false, 0, -200.0},
                      Scenario{"nodeSlowerLossyVersion1", 100, 800, 3, 65535, 3, false, 5, 200.0,
                               kVersion1},
                      Scenario{"nodeFasterLossy", 100, 800, 3, 65535, 3, false, 5, -200.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Sequence numbers a running test cannot have produced.
struct SequenceRow {
    const char* name;
    uint16_t testSeconds;
    uint32_t sequence;
    double sinceEchoMs;
    bool taken;
};

void PrintTo(const SequenceRow& row, std::ostream* out) {
    *out << row.name;
}

class DeliveryLedgerSequence : public ::testing::TestWithParam<SequenceRow> {};

TEST_P(DeliveryLedgerSequence, OnlyWhatTheTestCanHaveProducedIsTaken) {
    const SequenceRow& row = GetParam();
    DeliveryLedger ledger;
    ledger.Begin(UdpUpload, row.testSeconds, At(0));
    EXPECT_EQ(Offer(ledger, ReportOf(UdpUpload, row.sequence), row.sinceEchoMs), row.taken);
    EXPECT_EQ(ledger.HeardFromNode(), row.taken);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, DeliveryLedgerSequence,
    ::testing::Values(SequenceRow{"firstAtOnce", 30, 1, 0, true},
                      SequenceRow{"secondAtOnce", 30, 2, 5, true},
                      SequenceRow{"thirdAtOnce", 30, 3, 5, false},
                      SequenceRow{"thirdAfterASecond", 30, 3, 1001, true},
                      SequenceRow{"hundredthInTime", 300, 100, 98500, true},
                      SequenceRow{"hundredAndFirstTooEarly", 300, 101, 98900, false},
                      SequenceRow{"lastExtraPeriod", 10, 13, 60000, true},
                      SequenceRow{"beyondTheExtraPeriods", 10, 14, 60000, false},
                      SequenceRow{"fastNodeAtTheEndOfTheLongest", 65535, 65570, 65524000, true},
                      SequenceRow{"beyondTheLongest", 65535, 65571, 65524000, false},
                      SequenceRow{"largestNumber", 65535, UINT32_MAX, 65524000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// One stray report among a steady node's: forged with a larger sequence, or
// an old one replayed. It may spoil the seconds settled while it is among
// the recent reports, never the ones after.
struct StrayRow {
    const char* name;
    int atSecond;        // arrives just after the driver's second closed
    int sequenceOffset;  // against the node's newest period then
};

void PrintTo(const StrayRow& row, std::ostream* out) {
    *out << row.name;
}

class DeliveryLedgerStray : public ::testing::TestWithParam<StrayRow> {};

TEST_P(DeliveryLedgerStray, ThePhaseFollowsTheRecentReports) {
    const StrayRow& row = GetParam();
    constexpr int kSeconds = 60;
    constexpr double kNodeEnd = 700, kDriverEnd = 300, kLatency = 2;
    DeliveryLedger ledger;
    ledger.Begin(UdpUpload, kSeconds, At(kLatency));
    std::vector<DeliveryLedger::Sample> samples;
    uint32_t nextReport = 1;
    for (int k = 0; k <= kSeconds + 1; ++k) {
        const double end = kDriverEnd + k * kPeriodMs;
        for (; kNodeEnd + (nextReport - 1) * kPeriodMs + kLatency <= end; ++nextReport)
            Offer(ledger, ReportOf(UdpUpload, nextReport),
                  kNodeEnd + (nextReport - 1) * kPeriodMs + kLatency);
        if (k <= kSeconds)
            ledger.OnSentPeriod(SentFigure(k), At(end));
        if (k == row.atSecond) {
            const auto stray =
                static_cast<uint32_t>(static_cast<int>(nextReport) - 1 + row.sequenceOffset);
            EXPECT_TRUE(Offer(ledger, ReportOf(UdpUpload, stray), end + 1));
        }
        for (const auto& sample : ledger.Settle(k > kSeconds))
            samples.push_back(sample);
    }
    ASSERT_EQ(samples.size(), static_cast<size_t>(kSeconds));
    // Node period m ends (as seen) at 702 + (m - 1)·1000 ms, driver second k
    // at 300 + k·1000 ms: the nearest is m = k + 1, ending 402 ms later.
    const int cleanFrom = row.atSecond + DeliveryLedger::kPhaseWindowPeriods + 1;
    for (const auto& sample : samples) {
        if (sample.period < cleanFrom && row.sequenceOffset > 0)
            continue;
        EXPECT_EQ(sample.nodePeriod, static_cast<uint32_t>(sample.period + 1))
            << "second " << sample.period;
    }
}

INSTANTIATE_TEST_SUITE_P(Strays, DeliveryLedgerStray,
                         ::testing::Values(StrayRow{"forgedTwoAhead", 10, 2},
                                           StrayRow{"forgedTwoAheadLater", 45, 2},
                                           StrayRow{"replayedOld", 20, -8}),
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
        // Its loss is unknown, never 0 %.
        EXPECT_FALSE(settled.sample.LossPercent().has_value());
        EXPECT_EQ(settled.atDriverPeriod, std::min(k + DeliveryLedger::kSilentPeriods, 7)) << k;
    }
}

TEST(DeliveryLedgerTest, TheLeadInIsNoSecondAndUnsettledCountsTheRest) {
    DeliveryLedger ledger;
    ledger.Begin(UdpUploadDownload, 30, At(0));
    EXPECT_EQ(ledger.OnSentPeriod(1000.0, At(400)), 0);
    EXPECT_EQ(ledger.SentPeriods(), 0);
    EXPECT_EQ(ledger.OnSentPeriod(2000.0, At(1400)), 1);
    EXPECT_EQ(ledger.OnSentPeriod(3000.0, At(2400)), 2);
    EXPECT_EQ(ledger.SentPeriods(), 2);
    EXPECT_EQ(ledger.Unsettled(), 2);
    const auto samples = ledger.Settle(true);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].sentBytes, 2000.0);
    EXPECT_EQ(ledger.Unsettled(), 0);
}

TEST(DeliveryLedgerTest, ReportsOfAnotherTestAndTestLoadAreNotTaken) {
    const std::vector<char> report = ReportOf(UdpUpload, 1);
    DeliveryLedger ledger;
    EXPECT_FALSE(Offer(ledger, report, 0)) << "before any test";
    ledger.Begin(UdpUploadDownload, 30, At(0));
    EXPECT_FALSE(Offer(ledger, report, 0)) << "a report of test 4 in test 6";
    const std::vector<char> load(kPayloadSize, 0x11);
    EXPECT_FALSE(Offer(ledger, load, 0));
    EXPECT_FALSE(ledger.HeardFromNode());

    ledger.Begin(UdpUpload, 30, At(0));
    EXPECT_TRUE(Offer(ledger, report, 0));
    EXPECT_TRUE(ledger.HeardFromNode());
}

TEST(DeliveryLedgerTest, OutsideTheUdpUploadTestsNothingIsKept) {
    for (int test : {0, int{TcpUpload}, int{TcpUploadDownload}, int{UdpDownload}}) {
        const Outcome outcome = Simulate(Scenario{"other", 400, 300, 2, 5}, test);
        EXPECT_TRUE(outcome.settled.empty()) << test;
    }
}

TEST(DeliveryLedgerTest, BeginDropsThePreviousTest) {
    DeliveryLedger ledger;
    ledger.Begin(UdpUpload, 30, At(0));
    ASSERT_TRUE(Offer(ledger, ReportOf(UdpUpload, 1), 1000));
    ledger.OnSentPeriod(5000.0, At(200));
    EXPECT_EQ(ledger.OnSentPeriod(6000.0, At(1200)), 1);
    EXPECT_EQ(ledger.SentPeriods(), 1);

    ledger.Begin(UdpUpload, 30, At(2000));
    EXPECT_FALSE(ledger.HeardFromNode());
    EXPECT_EQ(ledger.SentPeriods(), 0);
    EXPECT_TRUE(ledger.Settle(true).empty());
    EXPECT_EQ(ledger.OnSentPeriod(7000.0, At(2200)), 0);
    EXPECT_EQ(ledger.OnSentPeriod(8000.0, At(3200)), 1);
    const auto samples = ledger.Settle(true);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_FALSE(samples[0].fromNode);
    EXPECT_EQ(samples[0].sentBytes, 8000.0);
}

struct LossRow {
    const char* name;
    double sent;
    double delivered;
    double loss;
};

class DeliveryLedgerLoss : public ::testing::TestWithParam<LossRow> {};

TEST_P(DeliveryLedgerLoss, IsSentMinusDeliveredOverSentAndNeverBelowZero) {
    DeliveryLedger::Sample sample;
    sample.sentBytes = GetParam().sent;
    sample.deliveredBytes = GetParam().delivered;
    sample.fromNode = true;
    ASSERT_TRUE(sample.LossPercent().has_value());
    EXPECT_NEAR(*sample.LossPercent(), GetParam().loss, 1e-9);
    EXPECT_EQ(sample.sentBytes, GetParam().sent);
    EXPECT_EQ(sample.deliveredBytes, GetParam().delivered);
}

INSTANTIATE_TEST_SUITE_P(Losses, DeliveryLedgerLoss,
                         ::testing::Values(LossRow{"none", 12e6, 12e6, 0.0},
                                           LossRow{"tenPercent", 1000, 900, 10.0},
                                           LossRow{"allLost", 250e6, 0, 100.0},
                                           LossRow{"shapedPath", 226e6, 12.2e6, 94.60176991150442},
                                           LossRow{"oneByteInAMillion", 1e6, 1e6 - 1, 1e-4},
                                           LossRow{"nothingSent", 0, 0, 0.0},
                                           LossRow{"nothingSentSomethingArrived", 0, 1448, 0.0},
                                           LossRow{"moreArrivedThanSent", 1000, 1100, 0.0},
                                           LossRow{"oneByteMoreArrived", 12e6, 12e6 + 1, 0.0},
                                           LossRow{"aLongerNodePeriod", 12.0e6, 12.0e6 * 1.3, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Node period 2 ends where the driver's second 1 does, and holds more than
// the driver sent in it: the second keeps both figures, with no loss.
TEST(DeliveryLedgerTest, ANodeFigureAboveTheSentOneKeepsBothFiguresAtNoLoss) {
    DeliveryLedger ledger;
    ledger.Begin(UdpUpload, 10, At(0));
    EXPECT_EQ(ledger.OnSentPeriod(SentFigure(0), At(1000)), 0);
    ASSERT_TRUE(Offer(ledger, ReportOf(UdpUpload, 2), 2000));
    const double sent = static_cast<double>(NodeFigure(2)) - 5000.0;
    EXPECT_EQ(ledger.OnSentPeriod(sent, At(2000)), 1);
    const std::vector<DeliveryLedger::Sample> samples = ledger.Settle(false);
    ASSERT_EQ(samples.size(), 1u);
    const DeliveryLedger::Sample& sample = samples[0];
    ASSERT_TRUE(sample.fromNode);
    EXPECT_EQ(sample.nodePeriod, 2u);
    EXPECT_EQ(sample.sentBytes, sent);
    EXPECT_EQ(sample.deliveredBytes, static_cast<double>(NodeFigure(2)));
    ASSERT_TRUE(sample.LossPercent().has_value());
    EXPECT_EQ(*sample.LossPercent(), 0.0);
}

TEST(DeliveryLedgerTest, ReportsArriveWhileTheMeterSettles) {
    DeliveryLedger ledger;
    ledger.Begin(UdpUploadDownload, 400, At(0));
    std::thread receiver([&ledger] {
        for (uint32_t m = 1; m <= 400; ++m)
            Offer(ledger, ReportOf(UdpUploadDownload, m), m * kPeriodMs + 5);
    });
    size_t settled = 0;
    for (int k = 0; k <= 400; ++k) {
        ledger.OnSentPeriod(SentFigure(k), At(k * kPeriodMs + 300));
        settled += ledger.Settle(false).size();
    }
    receiver.join();
    settled += ledger.Settle(true).size();
    EXPECT_EQ(settled, 400u);
}

}  // namespace
