// The latency probes' bookkeeping on a scripted clock: which second a probe
// counts in, when a second settles, what its figures are, and which echoes
// are taken.
#include "latency/LatencyProber.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = LatencyProber::Clock;
using std::chrono::milliseconds;
using Wire = std::vector<char>;
constexpr int kLost = -1;

// The echo a node returns for `probe`, holding it `turnaroundNs` (in an
// echo of version 2).
Wire EchoOf(const LatencyDatagram& probe, uint32_t turnaroundNs = 0) {
    const auto echo = EchoOfProbe(reinterpret_cast<const char*>(probe.data()),
                                  static_cast<int>(probe.size()), turnaroundNs);
    return echo ? Wire(echo->begin(), echo->end()) : Wire();
}

uint8_t VersionOf(const LatencyDatagram& probe) {
    const auto decoded =
        DecodeLatencyProbe(reinterpret_cast<const char*>(probe.data()), LatencyProbe::kSize);
    return decoded ? decoded->version : 0;
}

// A prober and a clock: probes go out every 50 ms, and each one's echo
// comes back after its delay (kLost: never) as the clock passes it. Unless
// told otherwise, the node has shown first that it answers version 2 (one
// probe in an unrecorded span), so that every probe of the script counts.
class Script {
  public:
    Clock::time_point now = Clock::time_point(std::chrono::hours(1000));

    explicit Script(bool versionKnown = true) {
        if (!versionKnown)
            return;
        const Wire echo = EchoOf(prober.NextProbe(now));
        prober.OnEcho(echo.data(), static_cast<int>(echo.size()), now + milliseconds(1));
        prober.CloseUnrecorded();
        now += LatencyProber::kInterval;
    }

    // Sends one probe per delay, kInterval apart, and closes the span as
    // `second` of `test` (0: unrecorded) right after the last one.
    void Second(int test, int second, const std::vector<int>& delaysMs) {
        for (const int delay : delaysMs) {
            const auto probe = prober.NextProbe(now);
            if (delay != kLost)
                due.push_back({now + milliseconds(delay), EchoOf(probe)});
            Advance(LatencyProber::kInterval);
        }
        if (test == 0)
            prober.CloseUnrecorded();
        else
            prober.CloseSecond(test, second);
    }
    // Moves the clock on, delivering every echo due by then.
    void Advance(Clock::duration by) {
        now += by;
        for (auto it = due.begin(); it != due.end();) {
            if (it->at > now) {
                ++it;
                continue;
            }
            prober.OnEcho(it->echo.data(), static_cast<int>(it->echo.size()), it->at);
            it = due.erase(it);
        }
    }

    LatencyProber prober;

  private:
    struct Due {
        Clock::time_point at;
        Wire echo;
    };
    std::vector<Due> due;
};

std::vector<int> Same(int count, int delayMs) {
    return std::vector<int>(static_cast<size_t>(count), delayMs);
}

void ExpectNear(const SecondFigure& figure, std::optional<double> expected, const char* what) {
    ASSERT_EQ(figure.has_value(), expected.has_value()) << what;
    if (expected) {
        EXPECT_NEAR(*figure, *expected, 1e-3) << what;
    }
}

struct FiguresRow {
    const char* name;
    std::vector<int> delaysMs;
    std::optional<double> medianMs, p95Ms, lossPercent;
};

void PrintTo(const FiguresRow& row, std::ostream* out) {
    *out << row.name;
}

std::vector<int> Rising(int count) {
    std::vector<int> delays;
    for (int i = 1; i <= count; ++i)
        delays.push_back(i);
    return delays;
}

std::vector<int> WithLost(std::vector<int> delays, int lost) {
    for (int i = 0; i < lost; ++i)
        delays[static_cast<size_t>(i * 3)] = kLost;
    return delays;
}

class LatencyFiguresTest : public ::testing::TestWithParam<FiguresRow> {};

TEST_P(LatencyFiguresTest, ASecondHoldsTheMedianP95AndLossOfItsProbes) {
    const FiguresRow& row = GetParam();
    Script script;
    script.Second(3, 1, row.delaysMs);
    script.Advance(LatencyProber::kEchoDeadline);
    const auto settled = script.prober.Settle(script.now);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].test, 3);
    EXPECT_EQ(settled[0].second, 1);
    ExpectNear(settled[0].medianMs, row.medianMs, "median");
    ExpectNear(settled[0].p95Ms, row.p95Ms, "p95");
    ExpectNear(settled[0].probeLossPercent, row.lossPercent, "loss");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LatencyFiguresTest,
    ::testing::Values(FiguresRow{"allAlike", Same(20, 12), 12.0, 12.0, 0.0},
                      // Linear between ranks: the median of 1..20 is 10.5, the 95th
                      // percentile lies at rank 18.05 of 0..19.
                      FiguresRow{"rising", Rising(20), 10.5, 19.05, 0.0},
                      FiguresRow{"oddCount", Rising(5), 3.0, 4.8, 0.0},
                      FiguresRow{"oneOfTwentyLost", WithLost(Same(20, 300), 1), 300.0, 300.0, 5.0},
                      // 1, 4, 7 and 10 lost: 16 left, from 2 to 20.
                      FiguresRow{"fourLost", WithLost(Rising(20), 4), 12.5, 19.25, 20.0},
                      FiguresRow{"allLost", Same(20, kLost), std::nullopt, std::nullopt, 100.0},
                      // Late under a deep queue, yet inside the deadline: back, not lost.
                      FiguresRow{"slowButInTime", Same(20, 1950), 1950.0, 1950.0, 0.0},
                      FiguresRow{"atTheDeadline", Same(20, 2000), std::nullopt, std::nullopt,
                                 100.0},
                      FiguresRow{"noProbe", {}, std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LatencyProberTest, ASecondSettlesWhenItsLastEchoComesNotBefore) {
    Script script;
    script.Second(1, 1, Same(20, 400));
    // The last probe went out 50 ms ago: 350 ms more until its echo.
    script.Advance(milliseconds(349));
    EXPECT_TRUE(script.prober.Settle(script.now).empty());
    script.Advance(milliseconds(1));
    const auto settled = script.prober.Settle(script.now);
    ASSERT_EQ(settled.size(), 1u);
    ExpectNear(settled[0].medianMs, 400.0, "median");
    // Settled once only.
    EXPECT_TRUE(script.prober.Settle(script.now).empty());
}

TEST(LatencyProberTest, ALostProbeHoldsItsSecondAndTheLaterOnesUntilItsDeadline) {
    Script script;
    std::vector<int> first = Same(20, 5);
    first[19] = kLost;
    script.Second(2, 1, first);
    script.Second(2, 2, Same(20, 5));
    script.Advance(milliseconds(100));
    // The second one is complete, yet waits for the first.
    EXPECT_TRUE(script.prober.Settle(script.now).empty());
    ASSERT_TRUE(script.prober.SettledBy().has_value());
    // The lost probe was the 20th, sent 1.15 s before now.
    EXPECT_EQ(*script.prober.SettledBy() - script.now,
              LatencyProber::kEchoDeadline - milliseconds(1150));
    script.now = *script.prober.SettledBy() - milliseconds(1);
    EXPECT_TRUE(script.prober.Settle(script.now).empty());
    script.now += milliseconds(1);
    const auto settled = script.prober.Settle(script.now);
    ASSERT_EQ(settled.size(), 2u);
    EXPECT_EQ(settled[0].second, 1);
    ExpectNear(settled[0].probeLossPercent, 5.0, "first loss");
    EXPECT_EQ(settled[1].second, 2);
    ExpectNear(settled[1].probeLossPercent, 0.0, "second loss");
    EXPECT_FALSE(script.prober.SettledBy().has_value());
}

// The meter reports a period a little after it ended: the probes sent in
// between go with the next second, recorded or not, as the bytes captured
// then do.
TEST(LatencyProberTest, ProbesSentAfterTheSecondsEndGoWithTheNext) {
    for (const bool recordedNext : {true, false}) {
        SCOPED_TRACE(recordedNext ? "next second recorded" : "next span unrecorded");
        LatencyProber prober;
        Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
        std::vector<Wire> echoes;
        for (int probe = 0; probe < 23; ++probe) {
            echoes.push_back(EchoOf(prober.NextProbe(now)));
            now += LatencyProber::kInterval;
        }
        // 20 probes went out in the first second, 3 since its end.
        const Clock::time_point firstEnds = now - 3 * LatencyProber::kInterval;
        prober.CloseSecond(1, 1, firstEnds);
        for (int probe = 0; probe < 23; ++probe) {
            const Clock::duration delay = probe < 20 ? milliseconds(10) : milliseconds(40);
            const Clock::time_point sent =
                Clock::time_point(std::chrono::hours(1000)) + probe * LatencyProber::kInterval;
            prober.OnEcho(echoes[static_cast<size_t>(probe)].data(),
                          static_cast<int>(echoes[static_cast<size_t>(probe)].size()),
                          sent + delay);
        }
        if (recordedNext)
            prober.CloseSecond(1, 2, now);
        else
            prober.CloseUnrecorded(now);
        const auto settled = prober.Settle(now + milliseconds(40));
        ASSERT_EQ(settled.size(), recordedNext ? 2u : 1u);
        ExpectNear(settled[0].medianMs, 10.0, "first median");
        ExpectNear(settled[0].p95Ms, 10.0, "first p95");
        ExpectNear(settled[0].probeLossPercent, 0.0, "first loss");
        if (recordedNext)
            ExpectNear(settled[1].medianMs, 40.0, "second median");
    }
}

TEST(LatencyProberTest, UnrecordedSpansAreNeitherReportedNorWaitedFor) {
    Script script;
    script.Second(0, 0, Same(20, kLost));  // a lead-in, a pause between tests
    script.Second(4, 1, Same(20, 30));
    EXPECT_FALSE(script.prober.SettledBy().has_value());
    script.Advance(milliseconds(30));
    const auto settled = script.prober.Settle(script.now);
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].test, 4);
    ExpectNear(settled[0].probeLossPercent, 0.0, "loss");
}

TEST(LatencyProberTest, IdleFiguresTakeTheEchoesComeSoFarAndCountInNoSecond) {
    Script script;
    std::vector<int> delays = Rising(38);
    delays.push_back(500);  // still out at the idle phase's end
    delays.push_back(kLost);
    const auto start = script.now;
    for (const int delay : delays) {
        const auto probe = script.prober.NextProbe(script.now);
        if (delay != kLost && script.now + milliseconds(delay) <= start + std::chrono::seconds(2)) {
            const Wire echo = EchoOf(probe);
            script.prober.OnEcho(echo.data(), static_cast<int>(echo.size()),
                                 script.now + milliseconds(delay));
        }
        script.now += LatencyProber::kInterval;
    }
    EXPECT_TRUE(script.prober.AnyEcho());
    const IdleLatency idle = script.prober.CloseIdle();
    ExpectNear(idle.medianMs, 19.5, "idle median");
    ExpectNear(idle.p95Ms, 36.15, "idle p95");
    script.Second(1, 1, Same(20, 2));
    script.Advance(milliseconds(2));
    const auto settled = script.prober.Settle(script.now);
    ASSERT_EQ(settled.size(), 1u);
    ExpectNear(settled[0].medianMs, 2.0, "first second");
    ExpectNear(settled[0].probeLossPercent, 0.0, "first second's loss");
}

TEST(LatencyProberTest, NoEchoMeansNoIdleFigures) {
    Script script(false);
    script.Second(0, 0, {});
    for (int i = 0; i < 40; ++i)
        script.prober.NextProbe(script.now + milliseconds(50 * i));
    EXPECT_FALSE(script.prober.AnyEcho());
    const IdleLatency idle = script.prober.CloseIdle();
    EXPECT_FALSE(idle.medianMs.has_value());
    EXPECT_FALSE(idle.p95Ms.has_value());
}

TEST(LatencyProberTest, SettleAllLeavesOutWhatIsStillWithinItsDeadline) {
    // The first probe never comes back; the last one, sent 950 ms after the
    // first, comes 1.5 s later.
    std::vector<int> delays = Same(20, 10);
    delays[0] = kLost;
    delays[19] = 1500;

    Script early;
    early.Second(6, 1, delays);
    early.Second(6, 2, {});  // a second without a probe
    early.Advance(milliseconds(500));
    // 1.5 s after the first probe: both it and the last are still neither.
    const auto settled = early.prober.SettleAll(early.now);
    ASSERT_EQ(settled.size(), 2u);
    ExpectNear(settled[0].medianMs, 10.0, "median");
    ExpectNear(settled[0].probeLossPercent, 0.0, "loss");
    EXPECT_FALSE(settled[1].medianMs.has_value());
    EXPECT_FALSE(settled[1].probeLossPercent.has_value());

    Script later;
    later.Second(6, 1, delays);
    later.Advance(milliseconds(1100));
    // 2.1 s after the first probe: it is lost; the last is still neither.
    const auto end = later.prober.SettleAll(later.now);
    ASSERT_EQ(end.size(), 1u);
    ExpectNear(end[0].probeLossPercent, 100.0 / 19.0, "loss past the deadline");
    ExpectNear(end[0].medianMs, 10.0, "median");
}

struct EchoRow {
    const char* name;
    // Makes the datagram from the real echo of probe 1.
    Wire (*make)(const Wire& echo);
    bool taken;
};

Wire AsIs(const Wire& echo) {
    return echo;
}
Wire OtherSendTime(const Wire& echo) {
    Wire changed = echo;
    changed[12] = static_cast<char>(changed[12] ^ 0x01);
    return changed;
}
Wire UnknownSequence(const Wire& echo) {
    Wire changed = echo;
    changed[9] = 0x10;
    return changed;
}
Wire TheProbeItself(const Wire& echo) {
    Wire changed = echo;
    changed[3] = 'P';
    return changed;
}
Wire Padded(const Wire& echo) {
    Wire changed = echo;
    changed.push_back(0);
    return changed;
}

class LatencyEchoTest : public ::testing::TestWithParam<EchoRow> {};

TEST_P(LatencyEchoTest, TakesOnlyTheEchoOfAProbeSentAndWaitedFor) {
    LatencyProber prober;
    const Clock::time_point sent(std::chrono::seconds(5000));
    prober.NextProbe(sent);
    const Wire echo = EchoOf(prober.NextProbe(sent + milliseconds(50)));
    const Wire datagram = GetParam().make(echo);
    EXPECT_EQ(
        prober.OnEcho(datagram.data(), static_cast<int>(datagram.size()), sent + milliseconds(80)),
        GetParam().taken);
    EXPECT_EQ(prober.AnyEcho(), GetParam().taken);
    // The same echo again is never taken twice.
    EXPECT_FALSE(
        prober.OnEcho(echo.data(), static_cast<int>(echo.size()) - 0, sent + milliseconds(90)) &&
        GetParam().taken);
}

INSTANTIATE_TEST_SUITE_P(Rows, LatencyEchoTest,
                         ::testing::Values(EchoRow{"echo", AsIs, true},
                                           EchoRow{"otherSendTime", OtherSendTime, false},
                                           EchoRow{"unknownSequence", UnknownSequence, false},
                                           EchoRow{"probeNotEcho", TheProbeItself, false},
                                           EchoRow{"oneByteLonger", Padded, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LatencyProberTest, AnEchoOfAnEarlierSeriesMatchesNoProbeOfTheNext) {
    LatencyProber prober;
    const Clock::time_point start(std::chrono::seconds(100));
    const Wire old = EchoOf(prober.NextProbe(start));
    prober.Reset();
    prober.NextProbe(start + std::chrono::seconds(30));  // the same number, 0
    EXPECT_FALSE(prober.OnEcho(old.data(), static_cast<int>(old.size()),
                               start + std::chrono::seconds(30) + milliseconds(1)));
    EXPECT_FALSE(prober.AnyEcho());
}

TEST(LatencyProberTest, AnEchoBeforeItsProbeWasSentIsRefused) {
    LatencyProber prober;
    const Clock::time_point sent(std::chrono::seconds(100));
    const Wire echo = EchoOf(prober.NextProbe(sent));
    EXPECT_FALSE(prober.OnEcho(echo.data(), static_cast<int>(echo.size()), sent - milliseconds(1)));
    EXPECT_TRUE(prober.OnEcho(echo.data(), static_cast<int>(echo.size()), sent));
}

TEST(LatencyProberTest, ProbesAreNumberedOnAndCarryTheSendTime) {
    LatencyProber prober;
    const Clock::time_point sent(std::chrono::nanoseconds(123456789012345));
    for (uint32_t sequence = 0; sequence < 3; ++sequence) {
        const auto wire = prober.NextProbe(sent);
        const auto probe =
            DecodeLatencyProbe(reinterpret_cast<const char*>(wire.data()), LatencyProbe::kSize);
        ASSERT_TRUE(probe.has_value());
        EXPECT_EQ(probe->sequence, sequence);
        EXPECT_EQ(probe->sentNs, 123456789012345u);
    }
}

// A node's answers by version: each echo after a delay (kLost: none),
// that of version 2 telling a turnaround of 1 ms. In the idle phase or after.
struct VersionRow {
    const char* name;
    int (*delayMs)(uint8_t version, bool idle);
    // The version of every probe after the first echo of the test's
    // second; 0: still every other one.
    uint8_t settledOn;
    std::optional<double> idleMedianMs;
    std::optional<double> lossPercent;  // of the test's second
    std::optional<double> medianMs;
};

void PrintTo(const VersionRow& row, std::ostream* out) {
    *out << row.name;
}

constexpr uint32_t kTurnaroundNs = 1'000'000;

class LatencyVersionTest : public ::testing::TestWithParam<VersionRow> {
  protected:
    // Sends `count` probes, the node answering as the row says; the
    // versions sent.
    std::vector<uint8_t> Probes(int count, bool idle) {
        std::vector<uint8_t> versions;
        for (int i = 0; i < count; ++i) {
            const LatencyDatagram probe = prober.NextProbe(now);
            versions.push_back(VersionOf(probe));
            const int delay = GetParam().delayMs(versions.back(), idle);
            if (delay != kLost)
                due.push_back({now + milliseconds(delay), EchoOf(probe, kTurnaroundNs)});
            Advance(LatencyProber::kInterval);
        }
        return versions;
    }
    void Advance(Clock::duration by) {
        now += by;
        for (auto it = due.begin(); it != due.end();) {
            if (it->at > now) {
                ++it;
                continue;
            }
            prober.OnEcho(it->echo.data(), static_cast<int>(it->echo.size()), it->at);
            it = due.erase(it);
        }
    }

    LatencyProber prober;
    Clock::time_point now = Clock::time_point(std::chrono::hours(1000));

  private:
    struct Due {
        Clock::time_point at;
        Wire echo;
    };
    std::vector<Due> due;
};

TEST_P(LatencyVersionTest, TheProbesSettleOnTheVersionTheNodeAnswers) {
    const VersionRow& row = GetParam();
    const std::vector<uint8_t> idleVersions = Probes(40, true);
    EXPECT_EQ(idleVersions[0], LatencyProbe::kVersion2);
    const IdleLatency idle = prober.CloseIdle();
    ExpectNear(idle.medianMs, row.idleMedianMs, "idle median");

    const std::vector<uint8_t> versions = Probes(20, false);
    prober.CloseSecond(1, 1);
    Advance(LatencyProber::kEchoDeadline);
    EXPECT_EQ(prober.AnsweredVersion(), row.settledOn);
    // The first two may go out before the node's first echo of the second.
    for (size_t i = 2; i < versions.size(); ++i) {
        SCOPED_TRACE(i);
        const uint8_t expected =
            row.settledOn != 0 ? row.settledOn
                               : (i % 2 == 0 ? LatencyProbe::kVersion2 : LatencyProbe::kVersion1);
        EXPECT_EQ(versions[i], expected);
    }
    const auto settled = prober.Settle(now);
    ASSERT_EQ(settled.size(), 1u);
    ExpectNear(settled[0].probeLossPercent, row.lossPercent, "loss");
    ExpectNear(settled[0].medianMs, row.medianMs, "median");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LatencyVersionTest,
    ::testing::Values(
        // Round trips of 4 ms, of which the node held 1 ms: 3 ms of path.
        // The idle phase's probes of version 1 count nowhere.
        VersionRow{"aNodeOfVersion2", [](uint8_t, bool) { return 4; }, LatencyProbe::kVersion2, 3.0,
                   0.0, 3.0},
        // It drops the probes of version 2; those count nowhere either.
        VersionRow{"aNodeOfVersion1",
                   [](uint8_t version, bool) { return version == 1 ? 4 : kLost; },
                   LatencyProbe::kVersion1, 4.0, 0.0, 4.0},
        // Its echoes of version 1 come first, yet one of version 2 within
        // the idle phase settles it.
        VersionRow{"version2AnsweredLate",
                   [](uint8_t version, bool) { return version == 1 ? 4 : 120; },
                   LatencyProbe::kVersion2, 119.0, 0.0, 119.0},
        // Silent through the idle phase: the first echo after it settles it.
        VersionRow{"version1AnsweredOnlyAfterTheIdlePhase",
                   [](uint8_t version, bool idle) { return version == 1 && !idle ? 4 : kLost; },
                   LatencyProbe::kVersion1, std::nullopt, 0.0, 4.0},
        VersionRow{"noAnswers", [](uint8_t, bool) { return kLost; }, 0, std::nullopt, 100.0,
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// An echo must be of its probe's version: a node answers each in its own.
TEST(LatencyProberTest, AnEchoOfAnotherVersionThanItsProbeIsRefused) {
    LatencyProber prober;
    const Clock::time_point sent(std::chrono::seconds(100));
    const LatencyDatagram probe = prober.NextProbe(sent);
    ASSERT_EQ(VersionOf(probe), LatencyProbe::kVersion2);
    auto decoded =
        DecodeLatencyProbe(reinterpret_cast<const char*>(probe.data()), LatencyProbe::kSize);
    ASSERT_TRUE(decoded.has_value());
    decoded->version = LatencyProbe::kVersion1;
    const LatencyDatagram other = EncodeLatencyEcho(*decoded);
    EXPECT_FALSE(prober.OnEcho(reinterpret_cast<const char*>(other.data()), LatencyProbe::kSize,
                               sent + milliseconds(1)));
    const Wire echo = EchoOf(probe);
    EXPECT_TRUE(prober.OnEcho(echo.data(), static_cast<int>(echo.size()), sent + milliseconds(1)));
}

TEST(LatencyProberTest, RateAndSizeStayWithinTheirBudget) {
    EXPECT_GE(LatencyProber::kProbesPerSecond, 10);
    EXPECT_EQ(LatencyProber::kInterval * LatencyProber::kProbesPerSecond, std::chrono::seconds(1));
    EXPECT_EQ(LatencyProber::kIpBytesPerSecond, 1200);
    EXPECT_LE(LatencyProber::kIpBytesPerSecond, 1500);
}

}  // namespace

namespace {

// What the capture saw of one probe: its stamps (0: not seen), and which
// echo it saw arriving; and the kernel's stamps of the probe entering this
// host's queue and of its echo arriving at the probe socket (0: none).
struct CaptureRow {
    const char* name;
    int64_t leftAtMs;
    int64_t echoedAtMs;
    Wire (*seenEcho)(const Wire& echo);
    double expectedMs;
    // Where the round trip started and ended: "queue", "capture" or "send";
    // "arrival", "capture" or "reading".
    const char* stamps;
    int64_t queuedAtMs = 0;
    int64_t arrivedAtMs = 0;
    // The node's, in its echo of version 2.
    uint32_t turnaroundUs = 0;
};

std::string StampsText(const LatencyProber::StampUse& used) {
    std::string text;
    for (const auto& [count, name] :
         {std::pair{used.fromQueueEntry, "queue"}, std::pair{used.fromCapture, "capture"},
          std::pair{used.fromSend, "send"}})
        text += std::string(count, '+') + (count ? name : "");
    text += ">";
    for (const auto& [count, name] :
         {std::pair{used.toArrivalStamp, "arrival"}, std::pair{used.toCapture, "capture"},
          std::pair{used.toReading, "reading"}})
        text += std::string(count, '+') + (count ? name : "");
    if (used.lessTurnaround != 0)
        text += std::string(" less ") + std::string(used.lessTurnaround, '+') + "turnaround";
    return text;
}

void PrintTo(const CaptureRow& row, std::ostream* out) {
    *out << row.name;
}

class LatencyCaptureTest : public ::testing::TestWithParam<CaptureRow> {};

// The echo is read 30 ms after the probe was sent; where the kernel stamped
// the probe's start (its entry into this host's queue, else the capture's
// sight of it leaving) and the echo's arrival (at the socket, else in the
// capture), the time between those stamps counts instead, whatever the
// program's threads took on their way.
TEST_P(LatencyCaptureTest, ARoundTripIsTakenBetweenTheBestStampsItHas) {
    constexpr int64_t kMsNs = 1'000'000;
    constexpr int64_t kRealtimeNs = 1'797'240'601LL * 1000 * kMsNs;
    LatencyProber prober;
    const Clock::time_point sent(std::chrono::seconds(5000));
    const LatencyDatagram probe = prober.NextProbe(sent);
    const CaptureRow& row = GetParam();
    const Wire echo = EchoOf(probe, row.turnaroundUs * 1000);
    if (row.leftAtMs != 0)
        prober.OnCaptured(reinterpret_cast<const char*>(probe.data()),
                          static_cast<int>(probe.size()), true, kRealtimeNs + row.leftAtMs * kMsNs);
    if (row.echoedAtMs != 0) {
        const Wire seen = row.seenEcho(echo);
        prober.OnCaptured(seen.data(), static_cast<int>(seen.size()), false,
                          kRealtimeNs + row.echoedAtMs * kMsNs);
    }
    if (row.queuedAtMs != 0)
        prober.OnQueued(0, kRealtimeNs + row.queuedAtMs * kMsNs);
    ASSERT_TRUE(prober.OnEcho(echo.data(), static_cast<int>(echo.size()), sent + milliseconds(30),
                              row.arrivedAtMs != 0 ? kRealtimeNs + row.arrivedAtMs * kMsNs : 0));
    prober.CloseSecond(1, 1);
    const auto settled = prober.Settle(sent + milliseconds(30));
    ASSERT_EQ(settled.size(), 1u);
    ExpectNear(settled[0].medianMs, row.expectedMs, "median");
    EXPECT_EQ(StampsText(prober.StampsUsed()), row.stamps);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LatencyCaptureTest,
    ::testing::Values(
        CaptureRow{"bothSeen", 1, 13, AsIs, 12.0, "+capture>+capture"},
        CaptureRow{"probeOnly", 1, 0, AsIs, 30.0, "+send>+reading"},
        CaptureRow{"echoOnly", 0, 13, AsIs, 30.0, "+send>+reading"},
        CaptureRow{"echoOfAnotherSendTime", 1, 13, OtherSendTime, 30.0, "+send>+reading"},
        CaptureRow{"echoOfAnotherSequence", 1, 13, UnknownSequence, 30.0, "+send>+reading"},
        CaptureRow{"probeTakenForItsEcho", 1, 13, TheProbeItself, 30.0, "+send>+reading"},
        CaptureRow{"echoStampedBeforeTheProbe", 13, 1, AsIs, 30.0, "+send>+reading"},
        // The probe waited 3 ms in this host's queue before the capture saw
        // it leave: that wait counts, as in ping's round trip.
        CaptureRow{"queueEntryAndArrival", 4, 13, AsIs, 13.0, "+queue>+arrival", 1, 14},
        CaptureRow{"queueEntryAndCapturedEcho", 4, 13, AsIs, 12.0, "+queue>+capture", 1},
        CaptureRow{"queueEntryWithoutCapture", 0, 0, AsIs, 13.0, "+queue>+arrival", 1, 14},
        CaptureRow{"capturedProbeAndArrival", 4, 13, AsIs, 10.0, "+capture>+arrival", 0, 14},
        CaptureRow{"queueEntryWithoutAnyArrival", 4, 0, AsIs, 30.0, "+send>+reading", 1},
        CaptureRow{"arrivalStampedBeforeTheQueueEntry", 0, 0, AsIs, 30.0, "+send>+reading", 14, 1},
        // The node's program held the probe 4.5 ms (its kernel's arrival
        // stamp to its send): no part of the path, which ping's reply, sent
        // by the node's kernel, never waits for.
        CaptureRow{"lessTheNodesTurnaround", 4, 13, AsIs, 8.5, "+queue>+arrival less +turnaround",
                   1, 14, 4500},
        CaptureRow{"readingLessTheNodesTurnaround", 0, 0, AsIs, 25.5,
                   "+send>+reading less +turnaround", 0, 0, 4500},
        CaptureRow{"capturedLessTheNodesTurnaround", 4, 13, AsIs, 0.75,
                   "+capture>+capture less +turnaround", 0, 0, 8250},
        // A turnaround longer than the span (the node's clock set forward
        // meanwhile) leaves nothing, never less.
        CaptureRow{"turnaroundBeyondTheSpan", 4, 13, AsIs, 0.0, "+queue>+arrival less +turnaround",
                   1, 14, 13001}),
    [](const auto& info) { return std::string(info.param.name); });

// The capture's echo alone takes nothing back: an echo that the program
// never read counts as lost at its deadline.
TEST(LatencyProberTest, AnEchoOnlyCapturedIsNotTakenBack) {
    LatencyProber prober;
    const Clock::time_point sent(std::chrono::seconds(5000));
    const LatencyDatagram probe = prober.NextProbe(sent);
    const Wire echo = EchoOf(probe);
    prober.OnCaptured(reinterpret_cast<const char*>(probe.data()), static_cast<int>(probe.size()),
                      true, 1'000'000);
    prober.OnCaptured(echo.data(), static_cast<int>(echo.size()), false, 9'000'000);
    prober.CloseSecond(1, 1);
    EXPECT_FALSE(prober.AnyEcho());
    EXPECT_TRUE(prober.Settle(sent + milliseconds(30)).empty());
    const auto settled = prober.Settle(sent + LatencyProber::kEchoDeadline);
    ASSERT_EQ(settled.size(), 1u);
    ExpectNear(settled[0].probeLossPercent, 100.0, "loss");
}

}  // namespace
