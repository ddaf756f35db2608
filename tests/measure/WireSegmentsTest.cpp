#include "measure/WireSegments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TcpSegments.h"

namespace {

using measuretest::CapturedSegment;
using measuretest::kTcpAck;
using measuretest::kTcpPush;
using measuretest::kTcpSyn;
using measuretest::MakeSegment;
using measuretest::SegmentSpec;

// A connects to B; B's SYN-ACK answers.
constexpr const char* kA = "198.18.0.2";
constexpr const char* kB = "198.18.0.1";
constexpr uint16_t kPortA = 41000;
constexpr uint16_t kPortB = 20000;

SegmentSpec FromA(int payload) {
    SegmentSpec spec;
    spec.source = kA;
    spec.destination = kB;
    spec.sourcePort = kPortA;
    spec.destinationPort = kPortB;
    spec.payload = payload;
    return spec;
}

SegmentSpec FromB(int payload) {
    SegmentSpec spec = FromA(payload);
    std::swap(spec.source, spec.destination);
    std::swap(spec.sourcePort, spec.destinationPort);
    return spec;
}

SegmentSpec Syn(SegmentSpec spec, uint16_t mss) {
    spec.flags = spec.sourcePort == kPortA ? kTcpSyn : kTcpSyn | kTcpAck;
    spec.payload = 0;
    spec.mss = mss;
    return spec;
}

struct WireRow {
    std::string name;
    // Fed first, in order; what they cost is not looked at.
    std::vector<SegmentSpec> seen;
    SegmentSpec measured;
    uint64_t bytes;
    uint32_t segments;
};

// Both ends announce 1460 (Ethernet); segments carry 12 bytes of
// timestamps unless a row says otherwise.
const std::vector<SegmentSpec> kHandshake = {Syn(FromA(0), 1460), Syn(FromB(0), 1460)};

SegmentSpec WithoutTimestamps(SegmentSpec spec) {
    spec.timestamps = false;
    return spec;
}

SegmentSpec WithIpOptions(SegmentSpec spec, int bytes) {
    spec.ipOptionBytes = bytes;
    return spec;
}

SegmentSpec Fragment(SegmentSpec spec, uint16_t field) {
    spec.fragment = field;
    return spec;
}

SegmentSpec OtherPorts(SegmentSpec spec) {
    spec.sourcePort += 1;
    spec.destinationPort += 1;
    return spec;
}

// The same segment over IPv6 (its 40-byte header: 20 more per segment),
// with `extensionBytes` of destination options.
SegmentSpec V6(SegmentSpec spec, int extensionBytes = 0, const char* a = "2001:db8::2") {
    spec.source = spec.source == kA ? a : "2001:db8::1";
    spec.destination = spec.destination == kA ? a : "2001:db8::1";
    spec.ipv6ExtensionBytes = extensionBytes;
    return spec;
}

std::vector<SegmentSpec> V6(std::vector<SegmentSpec> specs) {
    for (SegmentSpec& spec : specs)
        spec = V6(spec);
    return specs;
}

const WireRow kRows[] = {
    // 10 segments of 1448 merged by GRO: ten sets of 52 header bytes.
    {"MergedWithTimestamps", kHandshake, FromB(10 * 1448), 10 * 1448 + 10 * 52, 10},
    {"FullSegmentIsOne", kHandshake, FromB(1448), 1500, 1},
    {"ShortSegmentIsOne", kHandshake, FromB(100), 152, 1},
    // A TSO send whose last segment is short.
    {"SplitWithShortLastSegment", kHandshake, FromA(2 * 1448 + 1), 2 * 1448 + 1 + 3 * 52, 3},
    {"MergedWithoutTimestamps", kHandshake, WithoutTimestamps(FromB(3 * 1460 + 100)),
     3 * 1460 + 100 + 4 * 40, 4},
    // 8 bytes of IPv4 options come out of the segment too: 1460-12-8.
    {"IpOptions", kHandshake, WithIpOptions(FromB(4 * 1440), 8), 4 * 1440 + 4 * 60, 4},
    {"IpOptionsOneByteOverASegment", kHandshake, WithIpOptions(FromB(1441), 8), 1441 + 2 * 60, 2},
    // Fragments are never merged: as they are, whatever their length.
    {"FirstFragmentAsItIs", kHandshake, Fragment(FromB(8000), 0x2000), 8052, 1},
    {"LaterFragmentAsItIs", kHandshake, Fragment(FromB(8000), 0x0100), 8052, 1},
    // A later fragment's payload where a TCP header would be teaches
    // nothing, even when it reads as a SYN.
    {"FragmentLookingLikeSynTeachesNothing",
     {Fragment(Syn(FromA(0), 500), 0x0200)},
     FromB(3 * 1448),
     3 * 1448 + 52,
     1},
    // A's SYN alone: what B sends is cut to A's MSS less the timestamps.
    {"SynTeachesTheOtherDirection", {Syn(FromA(0), 1000)}, FromB(3 * 988), 3 * 988 + 3 * 52, 3},
    // A to B is not A's to limit: it falls back to the 1460 another
    // connection announced.
    {"SynDoesNotTeachItsOwnDirection",
     {Syn(FromA(0), 1000), Syn(OtherPorts(FromB(0)), 1460)},
     FromA(2 * 1448),
     2 * 1448 + 2 * 52,
     2},
    {"SynWithoutMssAnnouncesTheDefault", {Syn(FromA(0), 0)}, FromB(2 * 524), 2 * 524 + 2 * 52, 2},
    // 40 bytes of IPv4 options push the MSS option to bytes 80 to 83.
    {"SynBehindIpOptions",
     {WithIpOptions(Syn(FromA(0), 1000), 40)},
     FromB(3 * 988),
     3 * 988 + 3 * 52,
     3},
    {"SynRepeatedWithNewMss",
     {Syn(FromA(0), 1460), Syn(FromA(0), 1000)},
     FromB(3 * 988),
     3 * 988 + 3 * 52,
     3},
    // A flow whose handshake went unseen takes the largest MSS any SYN
    // announced; with none seen at all, everything counts as it is.
    {"UnknownFlowTakesTheFallback", kHandshake, OtherPorts(FromB(5 * 1448)), 5 * 1448 + 5 * 52, 5},
    {"UnknownFlowWithNothingLearned", {}, FromB(5 * 1448), 5 * 1448 + 52, 1},
    // B announces 1200, A 1460: each direction is cut to the other end's.
    {"ToTheSmallerMss",
     {Syn(FromA(0), 1460), Syn(FromB(0), 1200)},
     FromA(4 * 1448),
     4 * 1448 + 5 * 52,
     5},
    {"ToTheLargerMss",
     {Syn(FromA(0), 1460), Syn(FromB(0), 1200)},
     FromB(4 * 1448),
     4 * 1448 + 4 * 52,
     4},
    // IPv6: 72 header bytes per segment with timestamps.
    {"Ipv6MergedWithTimestamps", V6(kHandshake), V6(FromB(10 * 1448)), 10 * 1448 + 10 * 72, 10},
    {"Ipv6FullSegmentIsOne", V6(kHandshake), V6(FromB(1448)), 1520, 1},
    {"Ipv6SplitWithShortLastSegment", V6(kHandshake), V6(FromA(2 * 1448 + 1)),
     2 * 1448 + 1 + 3 * 72, 3},
    // 8 bytes of extension headers come out of the segment: 1460-12-8.
    {"Ipv6ExtensionHeaders", V6(kHandshake), V6(FromB(4 * 1440), 8), 4 * 1440 + 4 * 80, 4},
    {"Ipv6ExtensionHeadersOneByteOver", V6(kHandshake), V6(FromB(1441), 8), 1441 + 2 * 80, 2},
    {"Ipv6SynWithoutMssAnnouncesTheDefault",
     {V6(Syn(FromA(0), 0))},
     V6(FromB(2 * 524)),
     2 * 524 + 2 * 72,
     2},
    // What IPv4 handshakes taught says nothing of IPv6 flows.
    {"Ipv6LearnsApartFromIpv4", kHandshake, V6(FromB(5 * 1448)), 5 * 1448 + 72, 1},
    // Flows are told apart by all 128 bits: the same low bits under another
    // prefix are another flow, which takes the fallback (1460, not 1200).
    {"Ipv6FlowKeyedByTheWholeAddress",
     {V6(Syn(FromA(0), 1460)), V6(Syn(FromB(0), 1200)), V6(Syn(OtherPorts(FromB(0)), 1460))},
     V6(FromA(4 * 1448), 0, "2001:db9::2"),
     4 * 1448 + 4 * 72,
     4},
    {"Ipv6ToTheSmallerMss",
     {V6(Syn(FromA(0), 1460)), V6(Syn(FromB(0), 1200))},
     V6(FromA(4 * 1448)),
     4 * 1448 + 5 * 72,
     5},
};

// As the meter hands a datagram on: IPv6 decoded first.
WireSegments::Wire Measure(WireSegments& wire, const CapturedSegment& segment) {
    if ((static_cast<uint8_t>(segment.bytes[0]) >> 4) != 6)
        return wire.Measure(segment.bytes.data(), segment.length);
    Ipv6Datagram datagram;
    const int readable = CPacket::ReadableBytes(segment.bytes.data(), segment.length);
    EXPECT_EQ(Ipv6Datagram::Decode(segment.bytes.data(), readable,
                                   static_cast<uint32_t>(segment.length), &datagram),
              Ipv6Datagram::kDecoded);
    return wire.MeasureIpv6(datagram, segment.bytes.data(), readable);
}

class WireSegmentsTable : public ::testing::TestWithParam<WireRow> {};

// Each datagram is handed over as the capture hands it: only its first
// min(length, snapshot) bytes are meaningful.
TEST_P(WireSegmentsTable, BytesAndSegments) {
    const WireRow& row = GetParam();
    WireSegments wire;
    for (const SegmentSpec& spec : row.seen) {
        const CapturedSegment segment = MakeSegment(spec);
        const WireSegments::Wire seen = Measure(wire, segment);
        EXPECT_EQ(seen.segments, 1u) << "a handshake segment is one";
    }
    const CapturedSegment measured = MakeSegment(row.measured);
    const WireSegments::Wire counted = Measure(wire, measured);
    EXPECT_EQ(counted.bytes, row.bytes);
    EXPECT_EQ(counted.segments, row.segments);
}

INSTANTIATE_TEST_SUITE_P(Frames, WireSegmentsTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return info.param.name; });

SegmentSpec Flow(int index, int payload) {
    SegmentSpec spec = FromB(payload);
    spec.sourcePort = static_cast<uint16_t>(10000 + index % 50000);
    spec.source = "198.18.1." + std::to_string(index / 50000 + 1);
    return spec;
}

// Many more connections than the table holds: the flows that keep
// sending keep their MSS; the idle ones give way.
TEST(WireSegmentsTableSize, BusyFlowsOutliveNewOnes) {
    WireSegments wire;
    constexpr int kBusy = WireSegments::kWays;
    auto syn = [](int index, uint16_t mss) {
        SegmentSpec spec = Flow(index, 0);
        std::swap(spec.source, spec.destination);
        std::swap(spec.sourcePort, spec.destinationPort);
        return MakeSegment(Syn(spec, mss));
    };
    auto segments = [&](int index, int payload) {
        const CapturedSegment segment = MakeSegment(Flow(index, payload));
        return wire.Measure(segment.bytes.data(), segment.length).segments;
    };
    auto teach = [&](int index, uint16_t mss) {
        const CapturedSegment segment = syn(index, mss);
        wire.Measure(segment.bytes.data(), segment.length);
    };
    // 4 segments of 988 are 3 of the fallback's 1448: a flow that lost its
    // slot shows.
    constexpr int kPayload = 4 * 988;
    for (int busy = 0; busy < kBusy; ++busy)
        teach(busy, 1000);
    const int firstIdle = kBusy;
    teach(firstIdle, 1000);
    ASSERT_EQ(segments(firstIdle, kPayload), 4u);
    const int newFlows = 8 * WireSegments::kFlowSlots;
    for (int index = firstIdle + 1; index <= firstIdle + newFlows; ++index) {
        teach(index, 1460);
        for (int busy = 0; busy < kBusy; ++busy) {
            ASSERT_EQ(segments(busy, kPayload), 4u)
                << "busy flow " << busy << " forgot its MSS after " << index - firstIdle
                << " new connections";
        }
    }
    EXPECT_EQ(wire.FallbackMss(), 1460u);
    EXPECT_EQ(segments(firstIdle, kPayload), 3u) << "an idle flow kept its slot";
}

}  // namespace
