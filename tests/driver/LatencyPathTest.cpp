// The latency figures of a series against the kernel's ping, across a router
// hop, with a queue that shapes to 20 Mbit/s behind a deep buffer: on the
// router (both directions), on the driver's own egress or on the node's.
// Velthar and Morquin as processes without windows in their namespaces, and
// `ping -D` from the driver's namespace to the node for the whole series.
// Each recorded second covers the meter's period that ends at its entry of
// "second_ends" in the JSON; ping's replies are placed in those seconds by
// their own realtime stamps, so both sides look at the same stretch of time.
//
// A queue on the driver's own egress is the one its capture cannot see: a
// packet is captured leaving only once that queue let it go. ping's round
// trip starts before it, and so must the figures.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BufferbloatGrade.h"
#include "ProcessPathTest.h"

namespace {

using testsupport::ChildProcess;
using testsupport::IpFamily;
using testsupport::RoutedNetns;

constexpr int kSeriesTimeoutMs = 90000;
constexpr int64_t kUsPerSecond = 1'000'000;
// 20 Mbit/s each way. tbf's queue holds its burst (256 KB, 105 ms at this
// rate) plus this long's worth of bytes: a saturating load waits about
// 200 ms in the router's queue.
constexpr const char* kRate = "20mbit";
constexpr const char* kQueueLatency = "100ms";
// ping's interval: 20 a second, as many as the probes.
constexpr const char* kPingInterval = "0.05";
// A second's median is compared only where each side has at least this
// many round trips in it: a flood that drops most of the queue's arrivals
// leaves seconds with too few replies to have a median worth the name.
constexpr int kFewestRoundTrips = 8;
// The bounds between the bufferbloat grades, in ms added.
constexpr double kGradeBounds[] = {5.0, 30.0, 60.0, 200.0, 400.0};

// One reply as ping -D prints it: when it came (realtime) and its round trip.
struct PingReply {
    int64_t receivedUs = 0;
    double roundTripMs = 0;

    int64_t SentUs() const { return receivedUs - std::llround(roundTripMs * 1000); }
};

// "[1765742000.123456] 64 bytes from 198.18.2.2: icmp_seq=1 ttl=63 time=0.123 ms", or
// "[1765742000.123456] 64 bytes from 2001:db8:2::2: icmp_seq=1 ttl=63 time=0.123 ms"
std::optional<PingReply> ParsePingLine(const std::string& line) {
    long long seconds = 0, micros = 0;
    int fractionEnd = 0;
    if (std::sscanf(line.c_str(), "[%lld.%lld]%n", &seconds, &micros, &fractionEnd) != 2)
        return std::nullopt;
    const size_t time = line.find(" time=");
    if (time == std::string::npos || line.find(" bytes from ") == std::string::npos)
        return std::nullopt;
    PingReply reply;
    reply.receivedUs = seconds * kUsPerSecond + micros;
    reply.roundTripMs = std::strtod(line.c_str() + time + 6, nullptr);
    return reply;
}

// The median as the probes take it: between the two middle values.
std::optional<double> Median(std::vector<double> values) {
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The round trips of the replies whose chosen instant lies in [from, to).
std::vector<double> RoundTripsIn(const std::vector<PingReply>& replies, int64_t fromUs,
                                 int64_t toUs, bool bySendTime) {
    std::vector<double> roundTrips;
    for (const PingReply& reply : replies) {
        const int64_t at = bySendTime ? reply.SentUs() : reply.receivedUs;
        if (at >= fromUs && at < toUs)
            roundTrips.push_back(reply.roundTripMs);
    }
    return roundTrips;
}

// ping's view of one second: its median; the range its median spans for a
// sampler as fast as ping but at another phase, which reads the same path at
// instants up to half an interval earlier or later (the medians of ping's
// curve, linear between its replies by send time, read at those shifted
// instants); and the span of its round trips.
//
// In a steady second, where the queue held still, any two such samplers
// agree, and a figure must lie near that range. In a second where the queue
// filled or drained, each sampler's median depends on how many of its
// instants fell before the change, and on which of its packets the full
// queue dropped: there a figure can only be held to the round trips that
// the path showed in that second.
struct PingSecond {
    size_t count = 0;
    std::optional<double> median;
    double lowest = 0;
    double highest = 0;
    double shortest = 0;
    double longest = 0;
    double lowerQuartile = 0;
    double upperQuartile = 0;

    static double Allowed(double figure, double share, double floorMs) {
        return std::max(share * figure, floorMs);
    }
    // The middle half of the second's round trips lies within the
    // difference allowed: a few replies that met a burst, or that ping
    // itself stamped late on a busy machine, do not make a second move.
    bool Steady(double share, double floorMs) const {
        return upperQuartile - lowerQuartile <= Allowed(*median, share, floorMs);
    }
    // The difference to the median's range, as a share of the difference
    // allowed (within `share` of ping's figure or `floorMs`, whichever is
    // larger): at most 1 agrees.
    double ShareOfAllowed(double measured, double share, double floorMs) const {
        const double nearest = std::clamp(measured, lowest, highest);
        return std::fabs(measured - nearest) / Allowed(nearest, share, floorMs);
    }
    // The same against the span of the second's round trips.
    double ShareOfSpan(double measured, double share, double floorMs) const {
        const double nearest = std::clamp(measured, shortest, longest);
        return std::fabs(measured - nearest) / Allowed(nearest, share, floorMs);
    }
};

constexpr int64_t kProbeIntervalUs = 50'000;

// ping's round trip for a packet sent at `atUs`, between the replies sent
// around it (`bySend` in the order they were sent); none outside them or
// across a lost reply's gap.
std::optional<double> RoundTripAt(const std::vector<PingReply>& bySend, int64_t atUs) {
    const auto after =
        std::lower_bound(bySend.begin(), bySend.end(), atUs,
                         [](const PingReply& reply, int64_t at) { return reply.SentUs() < at; });
    if (after == bySend.end() || after == bySend.begin())
        return std::nullopt;
    const PingReply& before = *(after - 1);
    const int64_t gapUs = after->SentUs() - before.SentUs();
    if (gapUs <= 0 || gapUs > 2 * kProbeIntervalUs)
        return std::nullopt;
    const double share = static_cast<double>(atUs - before.SentUs()) / static_cast<double>(gapUs);
    return before.roundTripMs + share * (after->roundTripMs - before.roundTripMs);
}

// `replies` in the order they were sent.
PingSecond PingOver(const std::vector<PingReply>& replies, int64_t fromUs, int64_t toUs,
                    bool bySendTime) {
    PingSecond second;
    const std::vector<double> roundTrips = RoundTripsIn(replies, fromUs, toUs, bySendTime);
    second.count = roundTrips.size();
    second.median = Median(roundTrips);
    if (!second.median)
        return second;
    second.lowest = second.highest = *second.median;
    std::vector<double> sorted = roundTrips;
    std::sort(sorted.begin(), sorted.end());
    const size_t last = sorted.size() - 1;
    second.shortest = sorted.front();
    second.longest = sorted.back();
    second.lowerQuartile = sorted[last / 4];
    second.upperQuartile = sorted[last - last / 4];
    for (const int64_t shiftUs : {-kProbeIntervalUs / 2, -kProbeIntervalUs / 4,
                                  kProbeIntervalUs / 4, kProbeIntervalUs / 2}) {
        std::vector<double> shifted;
        for (const PingReply& reply : replies) {
            const int64_t at = bySendTime ? reply.SentUs() : reply.receivedUs;
            if (at < fromUs || at >= toUs)
                continue;
            if (const auto roundTrip = RoundTripAt(replies, reply.SentUs() + shiftUs))
                shifted.push_back(*roundTrip);
        }
        if (shifted.size() * 2 < roundTrips.size())
            continue;  // too few of the second's instants to have a median
        const double median = *Median(shifted);
        second.lowest = std::min(second.lowest, median);
        second.highest = std::max(second.highest, median);
    }
    return second;
}

int64_t RealtimeUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<double> Figure(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}

std::string Text(std::optional<double> figure) {
    if (!figure)
        return "-";
    std::ostringstream text;
    text << std::fixed << std::setprecision(2) << *figure;
    return text.str();
}

// One figure's seconds against ping's.
struct Comparison {
    int steady = 0;
    int moving = 0;
    double worstSteady = 0;
    double worstMoving = 0;

    void Check(const char* what, double measured, const PingSecond& ping, double share,
               double floorMs) {
        if (ping.Steady(share, floorMs)) {
            ++steady;
            const double used = ping.ShareOfAllowed(measured, share, floorMs);
            worstSteady = std::max(worstSteady, used);
            EXPECT_LE(used, 1.0) << what << " " << measured << " ms, ping " << *ping.median
                                 << " ms [" << ping.lowest << " " << ping.highest << "]";
        } else {
            ++moving;
            const double used = ping.ShareOfSpan(measured, share, floorMs);
            worstMoving = std::max(worstMoving, used);
            EXPECT_LE(used, 1.0) << what << " " << measured << " ms, outside ping's "
                                 << ping.shortest << " to " << ping.longest << " ms";
        }
    }

    std::string Summary() const {
        std::ostringstream text;
        text << steady << " steady seconds, worst " << Text(100 * worstSteady)
             << " % of the allowed difference; " << moving << " seconds on a ramp, worst "
             << Text(100 * worstMoving) << " % outside ping's span";
        return text.str();
    }
};

// Where the deep queue is.
enum class QueueAt { Router, DriverEgress, NodeEgress };
enum class Congestion { LossBased, Bbr };

// One series: the queue, the congestion control of both ends, and only the
// tests that load that queue and show the figures to check. In
// `steadyTests` the queue holds still through most seconds: they are graded,
// and each figure must find steady seconds among them. Elsewhere a host's own sender keeps
// the queue at the level its socket buffer allows, a sawtooth that moves
// within each second more than the difference allowed; such seconds are
// held to the round trips ping saw in them, as on any ramp.
struct PathRow {
    const char* name;
    QueueAt queue;
    Congestion congestion;
    std::vector<int> tests;
    int seconds;
    std::vector<int> steadyTests;
    // The family of the node's, the driver's and ping's addresses.
    IpFamily family = IpFamily::V4;
};

bool Holds(const std::vector<int>& tests, int test) {
    return std::find(tests.begin(), tests.end(), test) != tests.end();
}

void PrintTo(const PathRow& row, std::ostream* out) {
    *out << row.name;
}

std::string TestList(const std::vector<int>& tests) {
    std::string list;
    for (const int test : tests)
        list += (list.empty() ? "" : ",") + std::to_string(test);
    return list;
}

class LatencyPathTest : public ProcessPathTest, public ::testing::WithParamInterface<PathRow> {
  protected:
    void Queue(QueueAt at) {
        if (at == QueueAt::Router) {
            ASSERT_TRUE(net->Shape(kRate, kRate, kQueueLatency)) << net->Error();
        } else {
            ASSERT_TRUE(net->ShapeHost(at == QueueAt::NodeEgress, kRate, kQueueLatency))
                << net->Error();
        }
    }

    // The two ends send wire-sized packets, as a link's far side sees them.
    // A TCP sender hands the stack up to 64 KB at once, and veth passes such
    // a packet on whole; tbf would release it only once the whole of it had
    // its tokens, so the flow's own packets would wait up to 26 ms longer
    // than a small one behind the same bytes.
    void SendWireSizedPackets() {
        for (const auto& [ns, interface] : {std::pair{net->DriverNs(), net->DriverIf()},
                                            std::pair{net->NodeNs(), net->NodeIf()}}) {
            std::string output;
            const std::string command =
                "ip link set dev " + interface + " gso_max_size 1514 gso_max_segs 1";
            ASSERT_EQ(net->Exec(ns, command, &output), 0) << command << ": " << output;
        }
    }

    // Both ends use the row's congestion control, whatever the host has
    // set. A loss-based one, like most links' senders, fills the queue, and
    // the TCP tests then wait in it as the UDP ones do: cubic is the
    // kernel's default; a namespace may take only the host's allowed ones,
    // and reno is allowed everywhere. bbr keeps the queue short but for the
    // moments it probes for more bandwidth, and every 10 s or so drains it
    // (PROBE_RTT), so that a second holds round trips of both lengths.
    // False when the host has no bbr.
    bool UseCongestionControl(Congestion congestion) {
        for (const std::string& ns : {net->DriverNs(), net->NodeNs()}) {
            std::string output;
            const std::vector<std::string> choices =
                congestion == Congestion::Bbr ? std::vector<std::string>{"bbr"}
                                              : std::vector<std::string>{"cubic", "reno"};
            bool set = false;
            for (const std::string& choice : choices) {
                set = net->Exec(ns, "sysctl -qw net.ipv4.tcp_congestion_control=" + choice,
                                &output) == 0;
                if (set)
                    break;
            }
            if (!set)
                return false;
        }
        return true;
    }

    void StartPing() {
        ping = std::make_unique<ChildProcess>(std::vector<std::string>{
            "ip", "netns", "exec", net->DriverNs(), "ping",
            GetParam().family == IpFamily::V4 ? "-4" : "-6", "-n", "-D", "-i", kPingInterval,
            RoutedNetns::NodeAddress(GetParam().family)});
        ASSERT_TRUE(ping->Started());
        ASSERT_TRUE(ping->WaitForOutput(" bytes from ", 5000)) << ping->AllOutput();
    }

    // Ends ping as Ctrl-C does, so that it writes out every reply line; the
    // replies in the order their requests were sent.
    std::vector<PingReply> StopPing() {
        ping->Signal(SIGINT);
        EXPECT_TRUE(ping->Wait(5000).has_value()) << "ping did not end";
        std::vector<PingReply> replies;
        for (const std::string& line : ping->OutLines()) {
            if (const auto reply = ParsePingLine(line))
                replies.push_back(*reply);
        }
        std::sort(replies.begin(), replies.end(),
                  [](const PingReply& a, const PingReply& b) { return a.SentUs() < b.SentUs(); });
        return replies;
    }

    std::unique_ptr<ChildProcess> ping;
};

// The test's bufferbloat grade against ping's: the median of ping's
// per-second medians less its idle median, within the probes' per-second
// allowance (a tenth and 2 ms) and the idle figures' 0.5 ms; the letter
// where ping's figure lies that far clear of every band's bound.
void CheckGrade(const QJsonObject& test, const std::vector<double>& pingSeconds, double pingIdle) {
    const std::optional<double> pingLoaded = Median(pingSeconds);
    const std::optional<double> added = Figure(test["added_latency_ms"]);
    ASSERT_TRUE(pingLoaded.has_value()) << "no second of ping to grade by";
    ASSERT_TRUE(added.has_value()) << "the test has no grade";
    const double pingAdded = *pingLoaded - pingIdle;
    const double allowed = 0.10 * *pingLoaded + 2.5;
    const std::string pingGrade = BufferbloatGrade::ForAddedLatency(pingAdded).Name();
    std::cout << "grade " << test["grade"].toString().toStdString() << ": " << *added
              << " ms added; ping " << pingGrade << ": " << pingAdded << " ms\n";
    EXPECT_NEAR(*added, pingAdded, allowed);
    const bool clearOfBounds =
        std::none_of(std::begin(kGradeBounds), std::end(kGradeBounds),
                     [&](double bound) { return std::abs(pingAdded - bound) <= allowed; });
    if (clearOfBounds) {
        EXPECT_EQ(test["grade"].toString().toStdString(), pingGrade);
    }
}

TEST_P(LatencyPathTest, EverySecondsLatencyAgreesWithPingOverTheSameSecond) {
    const PathRow& row = GetParam();
    const int testSeconds = row.seconds;
    if (std::system("command -v ping >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ping (iputils-ping) is missing";
    Queue(row.queue);
    ASSERT_FALSE(HasFatalFailure());
    SendWireSizedPackets();
    if (!UseCongestionControl(row.congestion))
        GTEST_SKIP() << "the host's kernel offers no bbr to the test's namespaces";
    StartNode(RoutedNetns::NodeAddress(row.family));
    ASSERT_FALSE(HasFatalFailure());
    StartPing();
    ASSERT_FALSE(HasFatalFailure());

    const std::string jsonPath = Path("series.json");
    const int64_t seriesStartUs = RealtimeUs();
    const std::unique_ptr<ChildProcess> driver =
        StartDriver(RoutedNetns::DriverAddress(row.family), TestList(row.tests), testSeconds,
                    jsonPath, RoutedNetns::NodeAddress(row.family));
    ASSERT_EQ(driver->Wait(kSeriesTimeoutMs), std::optional<int>(0)) << driver->AllOutput();
    const std::vector<PingReply> replies = StopPing();
    std::cout << driver->Stdout();

    const QJsonObject root = ReadJson(jsonPath);
    ASSERT_EQ(root["end"].toString(), "finished");
    const QJsonArray tests = root["tests"].toArray();
    ASSERT_EQ(tests.size(), static_cast<qsizetype>(row.tests.size()));

    // The idle phase ran before the first test's first second began.
    const QJsonArray firstEnds = tests[0].toObject()["second_ends"].toArray();
    ASSERT_FALSE(firstEnds.isEmpty());
    const int64_t firstTestFromUs =
        QDateTime::fromString(firstEnds[0].toString(), Qt::ISODateWithMs).toMSecsSinceEpoch() *
            1000 -
        kUsPerSecond;
    const std::optional<double> idle = Figure(root["idle_latency_ms"].toObject()["median"]);
    const std::optional<double> pingIdle =
        Median(RoundTripsIn(replies, seriesStartUs, firstTestFromUs, true));
    ASSERT_TRUE(idle.has_value());
    ASSERT_TRUE(pingIdle.has_value());
    std::cout << "idle: probes " << Text(idle) << " ms, ping " << Text(pingIdle) << " ms\n";
    EXPECT_NEAR(*idle, *pingIdle, 0.5);

    int steadyProbeSeconds = 0;  // over the tests in the row's steadyTests
    int steadyFlowSeconds = 0;
    for (const QJsonValue& value : tests) {
        const QJsonObject test = value.toObject();
        const int id = test["id"].toInt();
        SCOPED_TRACE("test " + std::to_string(id));
        const QJsonArray ends = test["second_ends"].toArray();
        const QJsonObject latency = test["latency_ms"].toObject();
        const QJsonArray medians = latency["median"].toArray();
        const QJsonArray losses = latency["probe_loss_percent"].toArray();
        const QJsonArray flow = test["flow_rtt_ms"].toArray();
        ASSERT_EQ(ends.size(), testSeconds);
        ASSERT_EQ(medians.size(), testSeconds);
        // Per figure: the seconds compared, steady or not, and the largest
        // share of the allowed difference used in each kind.
        Comparison probesCompared, flowCompared;
        std::vector<double> pingSeconds;  // each second's median by send
        for (int second = 0; second < testSeconds; ++second) {
            SCOPED_TRACE("second " + std::to_string(second + 1));
            const int64_t toUs = QDateTime::fromString(ends[second].toString(), Qt::ISODateWithMs)
                                     .toMSecsSinceEpoch() *
                                 1000;
            const int64_t fromUs = toUs - kUsPerSecond;
            // The probes go with the second in which they were sent, the
            // flow's round trips with the one in which their echo came.
            const PingSecond bySend = PingOver(replies, fromUs, toUs, true);
            const PingSecond byArrival = PingOver(replies, fromUs, toUs, false);
            const std::optional<double> probes = Figure(medians[second]);
            const std::optional<double> loss = Figure(losses[second]);
            std::optional<double> flowRtt;
            if (second < flow.size())
                flowRtt = Figure(flow[second]);
            std::cout << "test " << id << " second " << second + 1 << " (to "
                      << ends[second].toString().mid(11).toStdString() << "): probes "
                      << Text(probes) << " ms (loss " << Text(loss) << " %), ping "
                      << Text(bySend.median) << " ms [" << Text(bySend.lowest) << " "
                      << Text(bySend.highest) << "] (" << bySend.count << ")";
            if (!flow.isEmpty())
                std::cout << ", flow " << Text(flowRtt) << " ms, ping by arrival "
                          << Text(byArrival.median) << " ms [" << Text(byArrival.lowest) << " "
                          << Text(byArrival.highest) << "] (" << byArrival.count << ")";
            std::cout << "\n";

            if (bySend.median && static_cast<int>(bySend.count) >= kFewestRoundTrips)
                pingSeconds.push_back(*bySend.median);
            const int probesBack =
                loss ? static_cast<int>(std::lround(20 * (100 - *loss) / 100)) : 0;
            if (probes && probesBack >= kFewestRoundTrips &&
                static_cast<int>(bySend.count) >= kFewestRoundTrips) {
                probesCompared.Check("probes", *probes, bySend, 0.10, 2.0);
            }
            if ((id == 1 || id == 3) && flowRtt &&
                static_cast<int>(byArrival.count) >= kFewestRoundTrips) {
                flowCompared.Check("flow RTT", *flowRtt, byArrival, 0.15, 3.0);
            }
        }
        std::cout << "test " << id << ": probes " << probesCompared.Summary();
        if (id == 1 || id == 3)
            std::cout << "; flow RTT " << flowCompared.Summary();
        std::cout << "\n";
        if (!Holds(row.steadyTests, id))
            continue;
        CheckGrade(test, pingSeconds, *pingIdle);
        steadyProbeSeconds += probesCompared.steady;
        steadyFlowSeconds += flowCompared.steady;
    }
    // Each second was held to ping, steady or on a ramp. On a slow or busy
    // host a test's queue may still be filling through all its seconds, so
    // the tight comparison is asked of the series, not of every test.
    EXPECT_GT(steadyProbeSeconds, 0) << "no steady second to compare the probes in";
    if (Holds(row.steadyTests, 1) || Holds(row.steadyTests, 3)) {
        EXPECT_GE(steadyFlowSeconds, 2) << "too few steady seconds to compare the flow RTT";
    }
}

// ping's lines of either family: a reply gives its instant and round trip,
// anything else (the header, an error from a router, the summary) nothing.
struct PingLineRow {
    const char* name;
    const char* line;
    std::optional<int64_t> receivedUs;
    double roundTripMs = 0;
};

void PrintTo(const PingLineRow& row, std::ostream* out) {
    *out << row.name;
}

class PingLineTest : public ::testing::TestWithParam<PingLineRow> {};

TEST_P(PingLineTest, ReadsRepliesOfBothFamiliesAndNothingElse) {
    const PingLineRow& row = GetParam();
    const std::optional<PingReply> reply = ParsePingLine(row.line);
    ASSERT_EQ(reply.has_value(), row.receivedUs.has_value()) << row.line;
    if (!reply)
        return;
    EXPECT_EQ(reply->receivedUs, *row.receivedUs);
    EXPECT_DOUBLE_EQ(reply->roundTripMs, row.roundTripMs);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PingLineTest,
    ::testing::Values(
        PingLineRow{"Ipv4Reply",
                    "[1765742000.123456] 64 bytes from 198.18.2.2: icmp_seq=1 ttl=63 time=0.123 ms",
                    1765742000123456, 0.123},
        PingLineRow{"Ipv6Reply",
                    "[1765742000.000042] 64 bytes from 2001:db8:2::2: icmp_seq=7 ttl=63 "
                    "time=212 ms",
                    1765742000000042, 212},
        PingLineRow{"Ipv6Header", "PING 2001:db8:2::2(2001:db8:2::2) 56 data bytes", std::nullopt},
        PingLineRow{"Ipv6Unreachable",
                    "[1765742000.5] From 2001:db8:1::1 icmp_seq=3 Destination unreachable: "
                    "Address unreachable",
                    std::nullopt},
        PingLineRow{"Summary", "rtt min/avg/max/mdev = 0.041/0.050/0.071/0.009 ms", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The router's queue with all six tests; the hosts' own queues with the
// tests that load them (and tests 1 and 3 for the flow RTT); bbr with test 3
// long enough for a PROBE_RTT. The node's own queue is loaded by test 3's
// TCP download: its UDP load (tests 5 and 6) goes out from the socket that
// also sends the echoes, which then wait for that socket's buffer besides
// the queue, and read more than ping's replies, which the kernel sends.
// With the queue on the driver's egress test 3's download is not shaped at
// all: at several hundred MB/s across veth it takes both cores, and the
// node's program waits for one before it answers a probe, which ping's
// replies, sent by the node's kernel, never do. The echo tells that wait,
// and the probes leave it out.
INSTANTIATE_TEST_SUITE_P(
    Queues, LatencyPathTest,
    ::testing::Values(
        PathRow{"RouterLossBased",
                QueueAt::Router,
                Congestion::LossBased,
                {1, 2, 3, 4, 5, 6},
                5,
                {1, 2, 3, 4, 5, 6}},
        PathRow{"DriverEgressLossBased",
                QueueAt::DriverEgress,
                Congestion::LossBased,
                {1, 3, 4},
                5,
                {1, 3}},
        PathRow{"NodeEgressLossBased", QueueAt::NodeEgress, Congestion::LossBased, {1, 3}, 5, {1}},
        PathRow{"RouterBbr", QueueAt::Router, Congestion::Bbr, {3}, 12, {3}},
        PathRow{"RouterLossBasedIpv6",
                QueueAt::Router,
                Congestion::LossBased,
                {1, 2, 3, 4, 5, 6},
                5,
                {1, 2, 3, 4, 5, 6},
                IpFamily::V6}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
