// The passive round-trip timer on captured TCP segments: first sightings of
// TSvals leaving, the first echo (TSecr) arriving, with the load either way.
#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TcpSegments.h"
#include "measure/FlowRttTracker.h"
#include "toolkit/IpAddress.h"

namespace {

using measuretest::CapturedSegment;
using measuretest::FromHex;
using measuretest::kTcpAck;
using measuretest::kTcpPush;
using measuretest::kTcpSyn;
using measuretest::MakeSegment;
using measuretest::SegmentSpec;

constexpr const char* kDriver = "198.18.0.2";
constexpr const char* kNode = "198.18.0.1";
constexpr const char* kDriver6 = "2001:db8::2";
constexpr const char* kNode6 = "2001:db8::1";
constexpr uint16_t kDriverPort = 41000;
constexpr uint16_t kNodePort = 20000;
// A realistic CLOCK_REALTIME stamp to start from.
constexpr int64_t kStartNs = 1'800'000'000'000'000'000;
constexpr int64_t kUs = 1000;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kEverything = std::numeric_limits<int64_t>::max();

uint32_t Address(const char* text) {
    return inet_addr(text);
}

enum class Load { Upload, Download };

// A segment of the driver's flow: leaving carries `value` as TSval, arriving
// carries `echo` as TSecr. The side that carries the load sends payload, the
// other side pure ACKs.
CapturedSegment FlowSegment(bool leaving, Load load, uint32_t value, uint32_t echo,
                            bool ipv6 = false) {
    SegmentSpec spec;
    const char* driver = ipv6 ? kDriver6 : kDriver;
    const char* node = ipv6 ? kNode6 : kNode;
    spec.source = leaving ? driver : node;
    spec.destination = leaving ? node : driver;
    spec.sourcePort = leaving ? kDriverPort : kNodePort;
    spec.destinationPort = leaving ? kNodePort : kDriverPort;
    const bool loaded = leaving == (load == Load::Upload);
    spec.payload = loaded ? 1448 : 0;
    spec.flags = loaded ? kTcpAck | kTcpPush : kTcpAck;
    spec.value = value;
    spec.echo = echo;
    return MakeSegment(spec);
}

void Feed(FlowRttTracker& tracker, const CapturedSegment& segment, int64_t atNs, bool leaving) {
    tracker.OnDatagram(segment.bytes.data(), segment.length, atNs, leaving);
}

class FlowRttTrackerTest : public ::testing::Test {
  protected:
    void SetUp() override { tracker.Follow(Address(kDriver), Address(kNode), kNodePort); }
    // The same flow over IPv6 from now on.
    void FollowIpv6() {
        ipv6 = true;
        tracker.Follow(*IpAddress::Parse(kDriver6), *IpAddress::Parse(kNode6), kNodePort);
    }
    void Leave(int64_t atNs, uint32_t value, Load load = Load::Upload) {
        Feed(tracker, FlowSegment(true, load, value, 7, ipv6), atNs, true);
    }
    void Arrive(int64_t atNs, uint32_t echo, Load load = Load::Upload) {
        Feed(tracker, FlowSegment(false, load, 5, echo, ipv6), atNs, false);
    }

    FlowRttTracker tracker;
    bool ipv6 = false;
};

// ---------------------------------------------------------------------------
// Scripts of one flow, each played with the load in both directions: after
// every arriving segment, the round trip it gave (taken alone), or none.

struct Step {
    bool leaving;
    int64_t atNs;
    uint32_t tsval;                   // leaving: TSval; arriving: TSecr
    std::optional<double> roundTrip;  // arriving: ms it must give
    bool data = true;                 // QueueWaitTest: leaving with payload
};

Step Out(int64_t atNs, uint32_t value) {
    return {true, atNs, value, std::nullopt};
}
Step In(int64_t atNs, uint32_t echo, std::optional<double> roundTripMs) {
    return {false, atNs, echo, roundTripMs};
}

struct ScriptRow {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const ScriptRow& row, std::ostream* out) {
    *out << row.name;
}

// Each also over IPv6: the same timestamps behind a 40-byte header.
class ScriptTest : public FlowRttTrackerTest,
                   public ::testing::WithParamInterface<std::tuple<ScriptRow, Load, bool>> {};

TEST_P(ScriptTest, EachEchoGivesItsRoundTripOrNone) {
    const auto& [row, load, overIpv6] = GetParam();
    if (overIpv6)
        FollowIpv6();
    int index = 0;
    for (const Step& step : row.steps) {
        ++index;
        if (step.leaving) {
            Leave(kStartNs + step.atNs, step.tsval, load);
            continue;
        }
        Arrive(kStartNs + step.atNs, step.tsval, load);
        const std::optional<float> taken = tracker.TakeMedianMs(kEverything);
        if (!step.roundTrip) {
            EXPECT_FALSE(taken.has_value()) << "step " << index << " gave " << *taken << " ms";
            continue;
        }
        ASSERT_TRUE(taken.has_value()) << "step " << index << " gave nothing";
        EXPECT_NEAR(*taken, *step.roundTrip, 1e-3) << "step " << index;
    }
    EXPECT_FALSE(tracker.NoTimestamps());
}

constexpr uint32_t kTop = 0xFFFFFFFF;

INSTANTIATE_TEST_SUITE_P(
    FlowRtt, ScriptTest,
    ::testing::Combine(
        ::testing::Values(
            ScriptRow{"OneRoundTrip", {Out(0, 1000), In(20 * kMs, 1000, 20.0)}},
            // Many segments share one tick of the sender's clock: the first
            // of them is the one timed.
            ScriptRow{
                "RepeatsKeepTheFirstSighting",
                {Out(0, 1000), Out(1 * kMs, 1000), Out(2 * kMs, 1000), In(30 * kMs, 1000, 30.0)}},
            ScriptRow{"RetransmissionWithTheSameValueResetsNothing",
                      {Out(0, 1000), Out(200 * kMs, 1000), In(230 * kMs, 1000, 230.0)}},
            ScriptRow{"RetransmissionAfterTheEchoIsNoNewSighting",
                      {Out(0, 1000), In(20 * kMs, 1000, 20.0), Out(40 * kMs, 1000),
                       In(60 * kMs, 1000, std::nullopt)}},
            ScriptRow{"ASecondEchoCountsNot",
                      {Out(0, 1000), In(20 * kMs, 1000, 20.0), In(25 * kMs, 1000, std::nullopt)}},
            ScriptRow{"AnOlderValueLeavingLaterIsNoSighting",
                      {Out(0, 1001), Out(5 * kMs, 1000), In(30 * kMs, 1000, std::nullopt),
                       In(31 * kMs, 1001, 31.0)}},
            ScriptRow{"ValuesAcrossTheWrap",
                      {Out(0, kTop - 1), Out(1 * kMs, kTop), Out(2 * kMs, 0), Out(3 * kMs, 1),
                       In(40 * kMs, kTop, 39.0), In(41 * kMs, 0, 39.0), In(43 * kMs, 1, 40.0)}},
            ScriptRow{"AValueJustPastTheWrapIsNew",
                      {Out(0, kTop - 15), In(10 * kMs, kTop - 15, 10.0), Out(20 * kMs, 5),
                       In(50 * kMs, 5, 30.0)}},
            ScriptRow{"ValuesTheEchoSkippedAreNotTakenLater",
                      {Out(0, 1), Out(1 * kMs, 2), Out(2 * kMs, 3), In(20 * kMs, 3, 18.0),
                       In(21 * kMs, 2, std::nullopt)}},
            ScriptRow{"EchoOfAValueNeverSeenLeaving", {In(10 * kMs, 999, std::nullopt)}},
            ScriptRow{"AnEchoWithinTheExpiryCounts", {Out(0, 1000), In(9999 * kMs, 1000, 9999.0)}},
            ScriptRow{"AnExpiredValueGivesNothing",
                      {Out(0, 1000), In(10001 * kMs, 1000, std::nullopt)}},
            ScriptRow{"ARealtimeStepBackGivesNothing",
                      {Out(100 * kMs, 1000), In(50 * kMs, 1000, std::nullopt)}}),
        ::testing::Values(Load::Upload, Load::Download), ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Load::Upload ? "_Upload" : "_Download") +
               (std::get<2>(info.param) ? "_Ipv6" : "");
    });

// ---------------------------------------------------------------------------
// This host's queue: how long the segment that starts a round trip waited
// in it, read from its TSval against the line on which the flow's data
// segments enter the stack.

Step Ack(int64_t atNs, uint32_t value) {
    return {true, atNs, value, std::nullopt, false};
}

class QueueWaitTest : public FlowRttTrackerTest, public ::testing::WithParamInterface<ScriptRow> {};

TEST_P(QueueWaitTest, TheWaitInThisHostsQueueIsAddedToTheRoundTrip) {
    int index = 0;
    for (const Step& step : GetParam().steps) {
        ++index;
        if (step.leaving) {
            Leave(kStartNs + step.atNs, step.tsval, step.data ? Load::Upload : Load::Download);
            continue;
        }
        Arrive(kStartNs + step.atNs, step.tsval);
        const std::optional<float> taken = tracker.TakeMedianMs(kEverything);
        ASSERT_TRUE(taken.has_value()) << "step " << index << " gave nothing";
        EXPECT_NEAR(*taken, step.roundTrip.value_or(-1), 1e-3) << "step " << index;
    }
}

INSTANTIATE_TEST_SUITE_P(
    FlowRtt, QueueWaitTest,
    ::testing::Values(
        // The segment carrying 1002 was built at 2 ms (its TSval) and
        // captured leaving 200 ms later. Its round trip is the capture's 8 ms
        // plus that wait, half a tick taken off.
        ScriptRow{"AWaitInThisHostsQueueCounts",
                  {Out(0, 1000), Out(1 * kMs, 1001), Out(202 * kMs, 1002),
                   In(210 * kMs, 1002, 8.0 + 199.5)}},
        // Within a tick the excess may be the part of the tick that had
        // passed: half a tick of it is no wait.
        ScriptRow{"AnExcessWithinHalfATickIsNoWait",
                  {Out(0, 1000), Out(1300 * kUs, 1001), In(5 * kMs, 1001, 3.7)}},
        ScriptRow{"AnExcessBeyondHalfATickCountsTheRest",
                  {Out(0, 1000), Out(1800 * kUs, 1001), In(5 * kMs, 1001, 3.2 + 0.3)}},
        // The first segment had waited 5 ms itself: a later one that met an
        // empty queue shows it, and the line moves down to it.
        ScriptRow{
            "ASegmentBelowTheLineMovesIt",
            {Out(0, 1000), Out(1 * kMs, 1006), Out(9 * kMs, 1007), In(20 * kMs, 1007, 11.0 + 6.5)}},
        ScriptRow{"TheLineAcrossTheWrap",
                  {Out(0, kTop), Out(101 * kMs, 0), In(110 * kMs, 0, 9.0 + 99.5)}},
        // No host queue holds a segment for 10 s: the realtime clock
        // stepped, and the line is set anew.
        ScriptRow{"AClockStepForwardSetsTheLineAnew",
                  {Out(0, 1000), Out(20001 * kMs, 1001), In(20005 * kMs, 1001, 4.0)}},
        // A paced sender's acknowledgement may carry the time the next data
        // segment may leave, here 4 ms ahead: it does not move the line.
        ScriptRow{"APureAckAheadOfTheLineMovesItNot",
                  {Out(0, 1000), Ack(1 * kMs, 1005), Out(10 * kMs, 1010), In(15 * kMs, 1010, 5.0)}},
        ScriptRow{"APureAckWaitsByTheLine",
                  {Out(0, 1000), Ack(52 * kMs, 1002), In(60 * kMs, 1002, 8.0 + 49.5)}},
        ScriptRow{"APureAckBeforeAnyDataWaitsNothing",
                  {Ack(0, 1000), Ack(30 * kMs, 1001), In(35 * kMs, 1001, 5.0)}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Real captured bytes (tcpdump -x on loopback, cut to the snapshot): a
// handshake and a first exchange, with and without timestamps.

struct CapturedRow {
    const char* name;
    uint16_t serverPort;
    std::vector<std::pair<bool, std::string>> frames;  // leaving, hex
    std::optional<double> handshakeMs;                 // after the SYN-ACK
    bool noTimestamps;
};

void PrintTo(const CapturedRow& row, std::ostream* out) {
    *out << row.name;
}

class CapturedFlowTest : public ::testing::TestWithParam<CapturedRow> {};

TEST_P(CapturedFlowTest, TheHandshakeGivesTheFirstRoundTrip) {
    const CapturedRow& row = GetParam();
    FlowRttTracker tracker;
    tracker.Follow(Address("127.0.0.1"), Address("127.0.0.1"), row.serverPort);
    // The frames 20 µs apart: the SYN-ACK is the second.
    std::vector<std::optional<float>> taken;
    int64_t at = kStartNs;
    for (const auto& [leaving, hex] : row.frames) {
        const CapturedSegment frame = FromHex(hex);
        tracker.OnDatagram(frame.bytes.data(), frame.length, at += 20 * kUs, leaving);
        taken.push_back(tracker.TakeMedianMs(kEverything));
    }
    ASSERT_EQ(taken.size(), 4u);
    if (row.handshakeMs) {
        ASSERT_TRUE(taken[1].has_value());
        EXPECT_NEAR(*taken[1], *row.handshakeMs, 1e-4);
    } else {
        EXPECT_FALSE(taken[1].has_value());
    }
    // The ACK and the data repeat the SYN's value; the node's ACK echoes it
    // a second time.
    EXPECT_FALSE(taken[0] || taken[2] || taken[3]);
    EXPECT_EQ(tracker.NoTimestamps(), row.noTimestamps);
}

INSTANTIATE_TEST_SUITE_P(
    FlowRtt, CapturedFlowTest,
    ::testing::Values(
        CapturedRow{"WithTimestamps",
                    53827,
                    {{true,
                      "4500 003c 3b5a 4000 4006 0160 7f00 0001 7f00 0001 e9a8 d243 4ec4 34a4 "
                      "0000 0000 a002 ffd7 fe30 0000 0204 ffd7 0402 080a bbaf 9fda 0000 0000 "
                      "0103 030a"},
                     {false,
                      "4500 003c 0000 4000 4006 3cba 7f00 0001 7f00 0001 d243 e9a8 d976 24c6 "
                      "4ec4 34a5 a012 ffcb fe30 0000 0204 ffd7 0402 080a c4b3 85ae bbaf 9fda "
                      "0103 030a"},
                     {true,
                      "4500 0098 3b5c 4000 4006 0102 7f00 0001 7f00 0001 e9a8 d243 4ec4 34a5 "
                      "d976 24c7 8018 0040 fe8c 0000 0101 080a bbaf 9fda c4b3 85ae 7878 7878 "
                      "7878 7878 7878 7878"},
                     {false,
                      "4500 0034 ef33 4000 4006 4d8e 7f00 0001 7f00 0001 d243 e9a8 d976 24c7 "
                      "4ec4 3509 8010 0040 fe28 0000 0101 080a c4b3 85ae bbaf 9fda"}},
                    0.02,
                    false},
        CapturedRow{"WithoutTimestamps",
                    46823,
                    {{true,
                      "4500 0034 32b4 4000 4006 0a0e 7f00 0001 7f00 0001 bc24 b6e7 71b2 cd3f "
                      "0000 0000 8002 ffd7 fe28 0000 0204 ffd7 0101 0402 0103 030a"},
                     {false,
                      "4500 0034 0000 4000 4006 3cc2 7f00 0001 7f00 0001 b6e7 bc24 b74f 4e5e "
                      "71b2 cd40 8012 ffd7 fe28 0000 0204 ffd7 0101 0402 0103 030a"},
                     {true,
                      "4500 008c 32b6 4000 4006 09b4 7f00 0001 7f00 0001 bc24 b6e7 71b2 cd40 "
                      "b74f 4e5f 5018 0040 fe80 0000 7878 7878 7878 7878 7878 7878 7878 7878"},
                     {false,
                      "4500 0028 32b5 4000 4006 0a19 7f00 0001 7f00 0001 bc24 b6e7 71b2 cd40 "
                      "b74f 4e5f 5010 0040 fe1c 0000"}},
                    std::nullopt,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Which segments tell that the peers use no timestamps.

struct VerdictRow {
    const char* name;
    std::function<void(SegmentSpec&)> shape;  // from a leaving data segment with the option
    bool leaving;
    bool noTimestamps;
    // A 60-byte TCP header, the longest, of NOPs: the snapshot holds all of
    // it, so its end tells that no timestamps follow.
    bool longestHeaderOfNops = false;
};

void PrintTo(const VerdictRow& row, std::ostream* out) {
    *out << row.name;
}

class VerdictTest : public FlowRttTrackerTest, public ::testing::WithParamInterface<VerdictRow> {};

TEST_P(VerdictTest, OnlyTheHandshakeAndDataWithoutTheOptionTell) {
    const VerdictRow& row = GetParam();
    SegmentSpec spec;
    if (!row.leaving) {
        std::swap(spec.source, spec.destination);
        std::swap(spec.sourcePort, spec.destinationPort);
    }
    row.shape(spec);
    CapturedSegment segment = MakeSegment(spec);
    if (row.longestHeaderOfNops) {
        segment.bytes[32] = static_cast<char>(0xF0);  // a 60-byte TCP header
        for (size_t i = 40; i < 80; ++i)
            segment.bytes[i] = 1;
        segment.length = 20 + 60 + spec.payload;
    }
    Feed(tracker, segment, kStartNs, row.leaving);
    EXPECT_EQ(tracker.NoTimestamps(), row.noTimestamps);
    // The verdict belongs to the flow followed: following anew forgets it.
    tracker.Follow(Address(kDriver), Address(kNode), kNodePort);
    EXPECT_FALSE(tracker.NoTimestamps());
}

INSTANTIATE_TEST_SUITE_P(
    FlowRtt, VerdictTest,
    ::testing::Values(
        VerdictRow{"SynWithout",
                   [](SegmentSpec& s) { s.flags = kTcpSyn, s.payload = 0, s.timestamps = false; },
                   true, true},
        VerdictRow{"SynAckWithout",
                   [](SegmentSpec& s) {
                       s.flags = kTcpSyn | kTcpAck, s.payload = 0, s.timestamps = false;
                   },
                   false, true},
        VerdictRow{"DataLeavingWithout", [](SegmentSpec& s) { s.timestamps = false; }, true, true},
        VerdictRow{"DataArrivingWithout", [](SegmentSpec& s) { s.timestamps = false; }, false,
                   true},
        VerdictRow{"SynWith", [](SegmentSpec& s) { s.flags = kTcpSyn, s.payload = 0; }, true,
                   false},
        VerdictRow{"DataWith", [](SegmentSpec&) {}, true, false},
        // A reset need not carry the option even where it was negotiated.
        VerdictRow{"PureAckWithout",
                   [](SegmentSpec& s) { s.flags = kTcpAck, s.payload = 0, s.timestamps = false; },
                   true, false},
        VerdictRow{"DataOfAnotherFlowWithout",
                   [](SegmentSpec& s) { s.destinationPort = 20001, s.timestamps = false; }, true,
                   false},
        VerdictRow{"LongestHeaderOfNops", [](SegmentSpec& s) { s.timestamps = false; }, true, true,
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Only the followed flow is timed: a value that left on any other flow is
// not matched by an echo on the followed one.

struct FlowRow {
    const char* name;
    std::function<void(SegmentSpec&)> shape;  // the leaving segment
    bool timed;
    uint8_t protocol = 6;
    bool laterFragment = false;
    // The flow followed, and the segment's addresses, are IPv6.
    bool ipv6 = false;
};

void PrintTo(const FlowRow& row, std::ostream* out) {
    *out << row.name;
}

class FlowTest : public FlowRttTrackerTest, public ::testing::WithParamInterface<FlowRow> {};

TEST_P(FlowTest, OnlyTheFollowedFlowIsTimed) {
    const FlowRow& row = GetParam();
    if (row.ipv6)
        FollowIpv6();
    // The flow's first segment fixes its local port.
    Leave(kStartNs, 1);
    SegmentSpec spec;
    if (row.ipv6) {
        spec.source = kDriver6;
        spec.destination = kNode6;
    }
    spec.value = 1000;
    row.shape(spec);
    CapturedSegment leaving = MakeSegment(spec);
    const bool segmentIpv6 = (static_cast<uint8_t>(leaving.bytes[0]) >> 4) == 6;
    if (segmentIpv6 && spec.ipv6ExtensionBytes > 0)
        leaving.bytes[40] = static_cast<char>(row.protocol);
    else
        leaving.bytes[segmentIpv6 ? 6 : 9] = static_cast<char>(row.protocol);
    if (row.laterFragment)
        leaving.bytes[7] = 0x10;
    Feed(tracker, leaving, kStartNs + 1 * kMs, true);
    Arrive(kStartNs + 21 * kMs, 1000);
    const std::optional<float> taken = tracker.TakeMedianMs(kEverything);
    ASSERT_EQ(taken.has_value(), row.timed);
    if (row.timed) {
        EXPECT_FLOAT_EQ(*taken, 20.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    FlowRtt, FlowTest,
    ::testing::Values(
        FlowRow{"TheFollowedFlow", [](SegmentSpec&) {}, true},
        FlowRow{"AnotherNodePort", [](SegmentSpec& s) { s.destinationPort = kNodePort + 1; },
                false},
        FlowRow{"AnotherNodeAddress", [](SegmentSpec& s) { s.destination = "198.18.0.9"; }, false},
        FlowRow{"AnotherLocalAddress", [](SegmentSpec& s) { s.source = "198.18.0.7"; }, false},
        FlowRow{"AnotherLocalPort", [](SegmentSpec& s) { s.sourcePort = kDriverPort + 1; }, false},
        FlowRow{"Udp", [](SegmentSpec&) {}, false, 17},
        FlowRow{"ALaterFragment", [](SegmentSpec&) {}, false, 6, true},
        FlowRow{"Ipv6TheFollowedFlow", [](SegmentSpec&) {}, true, 6, false, true},
        FlowRow{"Ipv6BehindExtensionHeaders", [](SegmentSpec& s) { s.ipv6ExtensionBytes = 24; },
                true, 6, false, true},
        FlowRow{"Ipv6AnotherNodeAddress", [](SegmentSpec& s) { s.destination = "2001:db8::9"; },
                false, 6, false, true},
        FlowRow{"Ipv6SameLowBitsOtherPrefix", [](SegmentSpec& s) { s.source = "2001:db9::2"; },
                false, 6, false, true},
        FlowRow{"Ipv6AnotherNodePort", [](SegmentSpec& s) { s.destinationPort = kNodePort + 1; },
                false, 6, false, true},
        FlowRow{"Ipv6Udp", [](SegmentSpec&) {}, false, 17, false, true},
        FlowRow{"Ipv4SegmentWhileFollowingIpv6",
                [](SegmentSpec& s) {
                    s.source = kDriver;
                    s.destination = kNode;
                },
                false, 6, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlowRttTrackerTest, NothingIsTimedWhileFollowingNoFlow) {
    tracker.StopFollowing();
    Leave(kStartNs, 1000);
    Arrive(kStartNs + 20 * kMs, 1000);
    Feed(tracker, FlowSegment(true, Load::Upload, 0, 0), kStartNs, true);
    EXPECT_FALSE(tracker.TakeMedianMs(kEverything).has_value());
}

// A new test follows the flow afresh: neither values seen nor round trips
// not yet taken nor the verdict of the test before carry over.
TEST_F(FlowRttTrackerTest, FollowingAgainForgetsTheFlowBefore) {
    Leave(kStartNs, 1000);
    Leave(kStartNs + 1 * kMs, 1001);
    Arrive(kStartNs + 20 * kMs, 1000);
    SegmentSpec bare;
    bare.timestamps = false;
    Feed(tracker, MakeSegment(bare), kStartNs + 21 * kMs, true);
    ASSERT_TRUE(tracker.NoTimestamps());

    tracker.Follow(Address(kDriver), Address(kNode), kNodePort);
    EXPECT_FALSE(tracker.NoTimestamps());
    EXPECT_FALSE(tracker.TakeMedianMs(kEverything).has_value()) << "a round trip carried over";
    Arrive(kStartNs + 30 * kMs, 1001);
    EXPECT_FALSE(tracker.TakeMedianMs(kEverything).has_value()) << "a sighting carried over";
    Leave(kStartNs + 40 * kMs, 1002);
    Arrive(kStartNs + 45 * kMs, 1002);
    EXPECT_FLOAT_EQ(tracker.TakeMedianMs(kEverything).value_or(-1), 5.0f);
}

// ---------------------------------------------------------------------------
// Periods and bounds.

// The value a segment built at `ms` carries: the sender's clock ticks once a
// millisecond.
uint32_t ValueAt(int64_t ms) {
    return static_cast<uint32_t>(100 + ms);
}

// Each round trip stands for the time from its echo to the next echo in the
// period, the last one to the period's end; for no longer than itself where
// that is beyond a pause of 10 ms.
TEST_F(FlowRttTrackerTest, APeriodTakesTheRoundTripsEchoedBeforeItsEndWeighedByTime) {
    const int64_t rtts[] = {10, 30, 50, 40};
    const int64_t echoedAt[] = {500, 900, 1200, 1999};
    for (uint32_t i = 0; i < 4; ++i) {
        Leave(kStartNs + (echoedAt[i] - rtts[i]) * kMs, ValueAt(echoedAt[i] - rtts[i]));
        Arrive(kStartNs + echoedAt[i] * kMs, ValueAt(echoedAt[i] - rtts[i]));
    }
    // 10 ms stands for 10 ms of the first period, 30 ms for 30 ms.
    EXPECT_FLOAT_EQ(tracker.TakeMedianMs(kStartNs + 1000 * kMs).value_or(-1), 30.0f);
    // 50 ms for 50 ms, 40 ms for the last one.
    EXPECT_FLOAT_EQ(tracker.TakeMedianMs(kStartNs + 2000 * kMs).value_or(-1), 50.0f);
    EXPECT_FALSE(tracker.TakeMedianMs(kStartNs + 3000 * kMs).has_value());
}

// Echoes 10 ms apart, no farther apart than the round trips are long.
TEST_F(FlowRttTrackerTest, EvenlySpacedEchoesGiveThePlainMedian) {
    const int64_t rtts[] = {90, 80, 30, 20, 10};
    for (int64_t i = 0; i < 5; ++i) {
        const int64_t echoedAt = 100 + 10 * i;
        Leave(kStartNs + (echoedAt - rtts[i]) * kMs, ValueAt(echoedAt - rtts[i]));
        Arrive(kStartNs + echoedAt * kMs, ValueAt(echoedAt - rtts[i]));
    }
    EXPECT_FLOAT_EQ(tracker.TakeMedianMs(kStartNs + 150 * kMs).value_or(-1), 30.0f);
}

// The connection's offset carries over to the next test only where the
// engine names the same connection again: a test that starts behind a full
// queue shows its wait from its first segment on.
struct ConnectionRow {
    const char* name;
    uint64_t connection;
    uint16_t localPort;
    double roundTripMs;  // of a segment that waited 200 ms in this host
};

void PrintTo(const ConnectionRow& row, std::ostream* out) {
    *out << row.name;
}

class ConnectionTest : public FlowRttTrackerTest,
                       public ::testing::WithParamInterface<ConnectionRow> {};

TEST_P(ConnectionTest, WhereSegmentsEnterTheStackCarriesOverOnlyOnTheSameConnection) {
    const ConnectionRow& row = GetParam();
    tracker.Follow(Address(kDriver), Address(kNode), kNodePort, 7);
    Leave(kStartNs, ValueAt(0));
    tracker.Follow(Address(kDriver), Address(kNode), kNodePort, row.connection);
    SegmentSpec spec;
    spec.sourcePort = row.localPort;
    spec.value = ValueAt(100);
    spec.payload = 1448;
    Feed(tracker, MakeSegment(spec), kStartNs + 300 * kMs, true);
    SegmentSpec echo;
    std::swap(echo.source, echo.destination);
    echo.destinationPort = row.localPort;
    echo.sourcePort = kNodePort;
    echo.echo = ValueAt(100);
    echo.payload = 0;
    Feed(tracker, MakeSegment(echo), kStartNs + 310 * kMs, false);
    EXPECT_FLOAT_EQ(tracker.TakeMedianMs(kStartNs + 311 * kMs).value_or(-1), row.roundTripMs);
}

INSTANTIATE_TEST_SUITE_P(
    FlowRtt, ConnectionTest,
    ::testing::Values(ConnectionRow{"TheSameConnection", 7, kDriverPort, 10.0 + 199.5},
                      ConnectionRow{"AnotherConnection", 8, kDriverPort, 10.0},
                      ConnectionRow{"NoConnectionNamed", 0, kDriverPort, 10.0},
                      ConnectionRow{"AnotherLocalPort", 7, kDriverPort + 1, 10.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Values that find the table of sightings full go untimed; the ones in it
// keep their echoes; expired ones make room again.
TEST_F(FlowRttTrackerTest, TheTableOfSightingsIsBoundedAndExpires) {
    constexpr auto kFull = static_cast<int64_t>(FlowRttTracker::kSentCapacity);
    for (int64_t ms = 1; ms <= kFull + 100; ++ms)
        Leave(kStartNs + ms * kMs, ValueAt(ms));
    const int64_t echoedAt = kStartNs + (kFull + 200) * kMs;
    Arrive(echoedAt, ValueAt(1));
    EXPECT_FLOAT_EQ(tracker.TakeMedianMs(kEverything).value_or(-1), kFull + 199.0f);
    Arrive(echoedAt, ValueAt(kFull));
    EXPECT_TRUE(tracker.TakeMedianMs(kEverything).has_value()) << "the last value that fitted";
    Arrive(echoedAt, ValueAt(kFull + 50));
    EXPECT_FALSE(tracker.TakeMedianMs(kEverything).has_value()) << "a value that found it full";

    // Full again, never echoed: past the expiry a new value finds room.
    const int64_t againMs = 2 * kFull + 300;
    for (int64_t ms = againMs; ms < againMs + kFull; ++ms)
        Leave(kStartNs + ms * kMs, ValueAt(ms));
    const int64_t laterMs = againMs + FlowRttTracker::kExpiryNs / kMs + 10;
    Leave(kStartNs + laterMs * kMs, ValueAt(laterMs));
    Arrive(kStartNs + (laterMs + 7) * kMs, ValueAt(laterMs));
    EXPECT_FLOAT_EQ(tracker.TakeMedianMs(kEverything).value_or(-1), 7.0f);
}

TEST_F(FlowRttTrackerTest, RoundTripsBeyondTheQueueAreDroppedAndCounted) {
    constexpr auto kQueue = static_cast<uint32_t>(FlowRttTracker::kSampleCapacity);
    for (uint32_t i = 0; i < kQueue + 10; ++i) {
        const int64_t at = kStartNs + i * kMs;
        Leave(at, i);
        // 1 ms for the first half of those kept, 3 ms for the rest.
        Arrive(at + (i < kQueue / 2 ? 1 : 3) * kMs, i);
    }
    EXPECT_EQ(tracker.DroppedSamples(), 10u);
    // The 1 ms round trips stand for the time from the first echo to the
    // first 3 ms one, kQueue / 2 + 2 ms; the 3 ms ones as long up to the end
    // given here: an even split.
    const int64_t lastEchoNs = kStartNs + (kQueue - 1 + 3) * kMs;
    EXPECT_FLOAT_EQ(tracker.TakeMedianMs(lastEchoNs + 3 * kMs).value_or(-1), 2.0f);
}

// The capture thread feeds round trips of 5 ms while the meter's thread
// takes medians and another thread follows the flow anew now and then.
TEST(FlowRttThreadsTest, FeedingTakingAndFollowingRunTogether) {
    FlowRttTracker tracker;
    const uint32_t driver = Address(kDriver), node = Address(kNode);
    tracker.Follow(driver, node, kNodePort);
    std::atomic<bool> fed{false};
    std::thread capture([&] {
        for (uint32_t i = 0; i < 200000; ++i) {
            const int64_t at = kStartNs + static_cast<int64_t>(i) * kMs;
            Feed(tracker, FlowSegment(true, Load::Upload, i, 0), at, true);
            Feed(tracker, FlowSegment(false, Load::Upload, 0, i), at + 5 * kMs, false);
        }
        fed = true;
    });
    std::thread follower([&] {
        for (int i = 0; i < 50 && !fed; ++i) {
            tracker.Follow(driver, node, kNodePort);
            std::this_thread::yield();
        }
    });
    std::vector<float> medians;
    while (!fed) {
        if (const std::optional<float> median = tracker.TakeMedianMs(kEverything))
            medians.push_back(*median);
    }
    capture.join();
    follower.join();
    // What the taker left (a full queue drops what comes next).
    if (const std::optional<float> median = tracker.TakeMedianMs(kEverything))
        medians.push_back(*median);
    for (float median : medians)
        ASSERT_EQ(median, 5.0f);
    // Still timing once the threads are done.
    const int64_t at = kStartNs + 300000 * kMs;
    Feed(tracker, FlowSegment(true, Load::Upload, 300000, 0), at, true);
    Feed(tracker, FlowSegment(false, Load::Upload, 0, 300000), at + 5 * kMs, false);
    EXPECT_EQ(tracker.TakeMedianMs(kEverything).value_or(-1), 5.0f);
}

}  // namespace
