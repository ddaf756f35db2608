/*
 * Checks the latency probe and echo datagrams in both directions: encoding against bytes written
 * out by hand, decoding against a table of well-formed and damaged datagrams. The encoders turn
 * sample fields into bytes, which the table rows use as they are, cut, extend or change. Each row
 * then goes through both decoders and the echo builder, and whatever a decoder accepts must encode
 * back to the very bytes it came from.
 */
#include "protocol/LatencyProbe.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/DeliveryReport.h"
#include "protocol/TestProtocol.h"

namespace {

using Wire = std::vector<char>;

// No two bytes of the two fields are equal, so a swapped or misplaced byte shows in the
// comparison: 0x01020304 must go out as 04 03 02 01.
const LatencyProbe kSample{0x01020304, 0x1122334455667788ull};

Wire ProbeWire() {
    const auto bytes = EncodeLatencyProbe(kSample);
    return Wire(bytes.begin(), bytes.end());
}

Wire EchoWire() {
    const auto bytes = EncodeLatencyEcho(kSample);
    return Wire(bytes.begin(), bytes.end());
}

TEST(LatencyProbeTest, LayoutIsLittleEndianWithTheMagicFirstAndZeroPadding) {
    const LatencyDatagram expected = {
        0xFF, 'N',  'L',  'P',  1,    0,    0,    0,     // magic, version, reserved
        0x04, 0x03, 0x02, 0x01,                          // sequence
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // sent
        0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0};
    EXPECT_EQ(EncodeLatencyProbe(kSample), expected);
    LatencyDatagram echo = expected;
    // Byte 3 is the sole difference between a probe and its echo.
    echo[3] = 'E';
    EXPECT_EQ(EncodeLatencyEcho(kSample), echo);
}

TEST(LatencyProbeTest, SizeIsNeitherTestLoadNorAnyDeliveryReport) {
    // The receiver can tell the kinds of datagram apart by length only while these sizes differ,
    // so a change to one of them has to keep this test passing.
    EXPECT_EQ(LatencyProbe::kSize, 32);
    EXPECT_EQ(LatencyProbe::kIpBytes, 60);
    EXPECT_FALSE(IsDeliveryReportSize(LatencyProbe::kSize));
    EXPECT_LT(LatencyProbe::kSize, kPayloadSize);
}

TEST(LatencyProbeTest, EchoOfAProbeIsTheSameSizeAndCarriesItsFieldsBack) {
    const Wire probe = ProbeWire();
    const auto echo = EchoOfProbe(probe.data(), static_cast<int>(probe.size()));
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->size(), probe.size());
    EXPECT_EQ(*echo, EncodeLatencyEcho(kSample));
    const auto back =
        DecodeLatencyEcho(reinterpret_cast<const char*>(echo->data()), LatencyProbe::kSize);
    EXPECT_EQ(back, kSample);
}

struct DecodeRow {
    const char* name;
    // Builds the datagram from a well-formed probe or echo.
    std::function<Wire()> make;
    // Also the expected result of EchoOfProbe, which must answer exactly what decodes as a probe
    // and so never answers an echo.
    bool probeAccepted;
    bool echoAccepted;
};

// Works on its own copy of the datagram. at() throws for an offset past the end, so a mistaken row
// fails instead of writing outside the buffer.
Wire Changed(Wire wire, size_t at, char value) {
    wire.at(at) = value;
    return wire;
}

// Offsets used below: 0 to 3 magic, 4 version, 5 to 7 reserved, 8 to 11 sequence, 12 to 19 sent,
// 20 to 31 padding. The two padding rows thus touch its first and last byte.
const DecodeRow kRows[] = {
    {"probe", [] { return ProbeWire(); }, true, false},
    {"echo", [] { return EchoWire(); }, false, true},
    {"extremes",
     [] {
         const auto bytes = EncodeLatencyProbe({0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFull});
         return Wire(bytes.begin(), bytes.end());
     },
     true, false},
    {"zeros",
     [] {
         // Zero in both fields is an ordinary value and must not be taken for a missing one.
         const auto bytes = EncodeLatencyEcho({0, 0});
         return Wire(bytes.begin(), bytes.end());
     },
     false, true},
    {"empty", [] { return Wire(); }, false, false},
    {"one_short",
     [] {
         Wire w = ProbeWire();
         w.pop_back();
         return w;
     },
     false, false},
    {"one_long",
     [] {
         Wire w = ProbeWire();
         w.push_back(0);
         return w;
     },
     false, false},
    {"probe_in_a_load_block",
     [] {
         Wire w = ProbeWire();
         // The added bytes are zero, so the block begins with a complete probe and its length
         // alone is wrong.
         w.resize(kPayloadSize);
         return w;
     },
     false, false},
    {"delivery_report_magic", [] { return Changed(ProbeWire(), 2, 'D'); }, false, false},
    {"magic_first_byte", [] { return Changed(ProbeWire(), 0, 0); }, false, false},
    {"version_0", [] { return Changed(ProbeWire(), 4, 0); }, false, false},
    {"version_2", [] { return Changed(EchoWire(), 4, 2); }, false, false},
    {"reserved_set", [] { return Changed(ProbeWire(), 6, 1); }, false, false},
    {"padding_set", [] { return Changed(EchoWire(), 31, 1); }, false, false},
    {"padding_first_set", [] { return Changed(ProbeWire(), 20, '\x80'); }, false, false},
    {"test_load_bytes", [] { return Wire(LatencyProbe::kSize, 'a'); }, false, false},
};

class LatencyProbeDecodeTest : public ::testing::TestWithParam<DecodeRow> {};

TEST_P(LatencyProbeDecodeTest, AcceptsOnlyTheWellFormedDatagramOfItsKind) {
    const Wire wire = GetParam().make();
    const int length = static_cast<int>(wire.size());
    const auto probe = DecodeLatencyProbe(wire.data(), length);
    const auto echo = DecodeLatencyEcho(wire.data(), length);
    EXPECT_EQ(probe.has_value(), GetParam().probeAccepted);
    EXPECT_EQ(echo.has_value(), GetParam().echoAccepted);
    EXPECT_EQ(EchoOfProbe(wire.data(), length).has_value(), GetParam().probeAccepted);
    // What is accepted is the one encoding of what it decodes to.
    if (probe) {
        // Comparing all the bytes also catches a decoder that ignores a damaged byte, since
        // encoding would not reproduce it.
        const auto again = EncodeLatencyProbe(*probe);
        EXPECT_EQ(Wire(again.begin(), again.end()), wire);
    }
    if (echo) {
        const auto again = EncodeLatencyEcho(*echo);
        EXPECT_EQ(Wire(again.begin(), again.end()), wire);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, LatencyProbeDecodeTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LatencyProbeTest, NullDataIsRefused) {
    // The length passed is the valid one, so the refusal has to come from the null pointer and not
    // from the size.
    EXPECT_FALSE(DecodeLatencyProbe(nullptr, LatencyProbe::kSize).has_value());
    EXPECT_FALSE(DecodeLatencyEcho(nullptr, LatencyProbe::kSize).has_value());
    EXPECT_FALSE(EchoOfProbe(nullptr, LatencyProbe::kSize).has_value());
}

}  // namespace
