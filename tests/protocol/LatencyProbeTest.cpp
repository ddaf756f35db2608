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

// The same probe in version 2, and its echo with the node's turnaround.
const LatencyProbe kSample2{0x01020304, 0x1122334455667788ull, LatencyProbe::kVersion2};
constexpr uint32_t kTurnaroundNs = 0xA1B2C3D4;

Wire Probe2Wire() {
    const auto bytes = EncodeLatencyProbe(kSample2);
    return Wire(bytes.begin(), bytes.end());
}

Wire Echo2Wire() {
    LatencyProbe echo = kSample2;
    echo.turnaroundNs = kTurnaroundNs;
    const auto bytes = EncodeLatencyEcho(echo);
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

TEST(LatencyProbeTest, Version2CarriesTheTurnaroundOnlyInItsEcho) {
    const LatencyDatagram probe = {
        0xFF, 'N',  'L',  'P',  2,    0,    0,    0,     // magic, version, reserved
        0x04, 0x03, 0x02, 0x01,                          // sequence
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // sent
        0,    0,    0,    0,                             // turnaround
        0,    0,    0,    0,    0,    0,    0,    0};    // padding
    LatencyProbe withTurnaround = kSample2;
    withTurnaround.turnaroundNs = kTurnaroundNs;
    // A probe has no turnaround to tell.
    EXPECT_EQ(EncodeLatencyProbe(withTurnaround), probe);
    LatencyDatagram echo = probe;
    echo[3] = 'E';
    echo[20] = 0xD4;
    echo[21] = 0xC3;
    echo[22] = 0xB2;
    echo[23] = 0xA1;
    EXPECT_EQ(EncodeLatencyEcho(withTurnaround), echo);
}

// A node of today answers a probe of version 1 as it always did, byte for
// byte, whatever turnaround it measured.
TEST(LatencyProbeTest, EachProbeIsAnsweredInItsOwnVersion) {
    const Wire probe1 = ProbeWire();
    const auto echo1 = EchoOfProbe(probe1.data(), static_cast<int>(probe1.size()), kTurnaroundNs);
    ASSERT_TRUE(echo1.has_value());
    Wire expected1 = probe1;
    expected1[3] = 'E';
    EXPECT_EQ(Wire(echo1->begin(), echo1->end()), expected1);

    const Wire probe2 = Probe2Wire();
    const auto echo2 = EchoOfProbe(probe2.data(), static_cast<int>(probe2.size()), kTurnaroundNs);
    ASSERT_TRUE(echo2.has_value());
    EXPECT_EQ(Wire(echo2->begin(), echo2->end()), Echo2Wire());
    const auto back =
        DecodeLatencyEcho(reinterpret_cast<const char*>(echo2->data()), LatencyProbe::kSize);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->version, LatencyProbe::kVersion2);
    EXPECT_EQ(back->sequence, kSample2.sequence);
    EXPECT_EQ(back->sentNs, kSample2.sentNs);
    EXPECT_EQ(back->turnaroundNs, kTurnaroundNs);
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
         w.resize(kPayloadSize);
         return w;
     },
     false, false},
    {"delivery_report_magic", [] { return Changed(ProbeWire(), 2, 'D'); }, false, false},
    {"magic_first_byte", [] { return Changed(ProbeWire(), 0, 0); }, false, false},
    {"version_0", [] { return Changed(ProbeWire(), 4, 0); }, false, false},
    {"version_3", [] { return Changed(EchoWire(), 4, 3); }, false, false},
    {"version_255", [] { return Changed(Probe2Wire(), 4, '\xFF'); }, false, false},
    {"probe_2", [] { return Probe2Wire(); }, true, false},
    {"echo_2", [] { return Echo2Wire(); }, false, true},
    {"echo_2_without_turnaround", [] { return Changed(EchoWire(), 4, 2); }, false, true},
    {"echo_2_saturated",
     [] {
         LatencyProbe echo = kSample2;
         echo.turnaroundNs = 0xFFFFFFFF;
         const auto bytes = EncodeLatencyEcho(echo);
         return Wire(bytes.begin(), bytes.end());
     },
     false, true},
    // The turnaround's bytes are zeros in a probe, and in version 1.
    {"probe_2_with_turnaround", [] { return Changed(Probe2Wire(), 23, 1); }, false, false},
    {"echo_1_with_turnaround", [] { return Changed(EchoWire(), 21, 1); }, false, false},
    {"echo_2_as_version_1", [] { return Changed(Echo2Wire(), 4, 1); }, false, false},
    {"echo_2_reserved_set", [] { return Changed(Echo2Wire(), 7, 1); }, false, false},
    {"echo_2_padding_first_set", [] { return Changed(Echo2Wire(), 24, 1); }, false, false},
    {"echo_2_padding_last_set", [] { return Changed(Echo2Wire(), 31, '\x80'); }, false, false},
    {"echo_2_one_long",
     [] {
         Wire w = Echo2Wire();
         w.push_back(0);
         return w;
     },
     false, false},
    {"echo_2_one_short",
     [] {
         Wire w = Echo2Wire();
         w.pop_back();
         return w;
     },
     false, false},
    {"probe_2_as_echo_magic_2", [] { return Changed(Probe2Wire(), 2, 'D'); }, false, false},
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
