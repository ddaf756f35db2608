// Decoding IPv6 datagrams through their extension-header chain: captured
// frames (loopback of a namespace with a 1280-byte MTU, tcpdump) and frames
// built by hand for what a capture rarely shows: routing and AH headers,
// jumbograms, and every chain that must be refused rather than read past.
// And the table that gives later fragments the ports of their first.
#include "measure/Ipv6Datagram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "measure/Ipv6FragmentFlows.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Hex(const char* text) {
    Bytes bytes;
    for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2)
        bytes.push_back(
            static_cast<unsigned char>(std::stoi(std::string(text + i, 2), nullptr, 16)));
    return bytes;
}

// Captured on the loopback of a namespace whose MTU is 1280: the datagram
// after the link header, its first 120 bytes at most.
const char kUdpPlain[] =
    "60060e60000d11400000000000000000000000000000000100000000000000000000000000000001d7524e2100"
    "0d0020706c61696e";
// IPV6_HOPOPTS and IPV6_DSTOPTS set on the socket: PadN in each.
const char kUdpHopByHopAndDestination[] =
    "60060e600024004000000000000000000000000000000001000000000000000000000000000000013c00010400"
    "0000001100010400000000d7524e21001485b877697468206f7074696f6e73";
// 3000 bytes of UDP with IPV6_DSTOPTS: three fragments of identification
// 0x9f9b3bbc, the destination options before the fragment header.
const char kUdpFirstFragment[] =
    "60060e6004d83c4000000000000000000000000000000001000000000000000000000000000000012c00010400"
    "000000110000019f9b3bbcd7524e210bc0e11678787878787878787878787878787878787878787878787878787878"
    "787878787878787878787878787878787878787878787878787878";
const char kUdpMiddleFragment[] =
    "60060e6004d83c4000000000000000000000000000000001000000000000000000000000000000012c00010400"
    "000000110004c99f9b3bbc7878787878787878787878787878787878787878787878787878787878787878787878"
    "78787878787878787878787878787878787878787878787878787878";
const char kUdpLastFragment[] =
    "60060e6002403c4000000000000000000000000000000001000000000000000000000000000000012c00010400"
    "000000110009909f9b3bbc7878787878787878787878787878787878787878787878787878787878787878787878"
    "78787878787878787878787878787878787878787878787878787878";
const char kTcpSyn[] =
    "600eba3f002806400000000000000000000000000000000100000000000000000000000000000001899a4e2054"
    "7d8e6400000000a002fc9400300000020404c40402080a98be443f000000000103030a";
const char kTcpData[] =
    "600eba3f008406400000000000000000000000000000000100000000000000000000000000000001899a4e2054"
    "7d8e65d67137ad80180040008c00000101080a98be443f9c6d9bab79797979797979797979797979797979797979"
    "797979797979797979797979797979797979797979797979797979";

// Hand-built pieces. Addresses from the documentation prefix.
Bytes FixedHeader(int next, uint32_t payloadLength) {
    Bytes header(40, 0);
    header[0] = 0x60;
    header[4] = static_cast<unsigned char>(payloadLength >> 8);
    header[5] = static_cast<unsigned char>(payloadLength);
    header[6] = static_cast<unsigned char>(next);
    header[7] = 64;
    header[8] = 0x20, header[9] = 0x01, header[10] = 0x0d, header[11] = 0xb8, header[23] = 1;
    header[24] = 0x20, header[25] = 0x01, header[26] = 0x0d, header[27] = 0xb8, header[39] = 2;
    return header;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A datagram: the fixed header, its payload length the rest's size.
Bytes Ipv6(int next, std::initializer_list<Bytes> rest) {
    const Bytes payload = Cat(rest);
    return Cat({FixedHeader(next, static_cast<uint32_t>(payload.size())), payload});
}

// Hop-by-hop or destination options of (units + 1) * 8 bytes, PadN filled
// unless `options` are given.
Bytes Options(int next, int units, Bytes options = {}) {
    Bytes header(static_cast<size_t>(units + 1) * 8, 0);
    header[0] = static_cast<unsigned char>(next);
    header[1] = static_cast<unsigned char>(units);
    if (options.empty()) {
        header[2] = 1;
        header[3] = static_cast<unsigned char>(header.size() - 4);
    } else {
        std::memcpy(header.data() + 2, options.data(), options.size());
    }
    return header;
}

Bytes Jumbo(uint32_t length) {
    return {0xC2,
            4,
            static_cast<unsigned char>(length >> 24),
            static_cast<unsigned char>(length >> 16),
            static_cast<unsigned char>(length >> 8),
            static_cast<unsigned char>(length)};
}

// A segment routing header (type 4) with one segment: 24 bytes.
Bytes Routing(int next) {
    Bytes header(24, 0);
    header[0] = static_cast<unsigned char>(next);
    header[1] = 2;
    header[2] = 4;
    return header;
}

// AH with a 12-byte value: (4 + 2) * 4 bytes.
Bytes Authentication(int next) {
    Bytes header(24, 0);
    header[0] = static_cast<unsigned char>(next);
    header[1] = 4;
    return header;
}

Bytes Fragment(int next, uint32_t offset, bool more, uint32_t id) {
    const uint32_t field = offset | (more ? 1 : 0);
    return {static_cast<unsigned char>(next),       0,
            static_cast<unsigned char>(field >> 8), static_cast<unsigned char>(field),
            static_cast<unsigned char>(id >> 24),   static_cast<unsigned char>(id >> 16),
            static_cast<unsigned char>(id >> 8),    static_cast<unsigned char>(id)};
}

Bytes Ports(uint16_t source, uint16_t destination, size_t size) {
    Bytes header(size, 0);
    header[0] = static_cast<unsigned char>(source >> 8),
    header[1] = static_cast<unsigned char>(source);
    header[2] = static_cast<unsigned char>(destination >> 8);
    header[3] = static_cast<unsigned char>(destination);
    return header;
}

Bytes Udp(uint16_t source = 41000, uint16_t destination = 20000) {
    return Ports(source, destination, 8);
}

Bytes Tcp(uint16_t source = 41000, uint16_t destination = 20000) {
    Bytes header = Ports(source, destination, 20);
    header[12] = 0x50;
    header[13] = 0x10;
    return header;
}

Bytes Chain(int count) {
    Bytes chain;
    for (int i = 0; i < count; ++i)
        chain = Cat({chain, Options(i + 1 < count ? 60 : 17, 0)});
    return chain;
}

struct Expected {
    uint32_t wireLength = 0;
    int upperProtocol = 0;
    int upperOffset = 0;
    int sourcePort = -1;  // -1: no ports
    int destinationPort = -1;
    int extensionHeaders = 0;
    bool fragmented = false;
    uint32_t fragmentId = 0;
    uint32_t fragmentOffset = 0;
    bool moreFragments = false;
    bool jumbo = false;
};

struct Row {
    const char* name;
    Bytes datagram;
    uint32_t length;  // on the wire; 0: the datagram's size
    int readable;     // -1: all of `datagram`
    Ipv6Datagram::Verdict verdict;
    Expected expected;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class Ipv6DecodeTest : public ::testing::TestWithParam<Row> {};

TEST_P(Ipv6DecodeTest, DecodesOrRefuses) {
    const Row& row = GetParam();
    const int readable = row.readable < 0 ? static_cast<int>(row.datagram.size()) : row.readable;
    const uint32_t length =
        row.length == 0 ? static_cast<uint32_t>(row.datagram.size()) : row.length;
    // Exactly the readable bytes, on the heap: a read past them is caught
    // by the sanitizers.
    std::vector<char> bytes(row.datagram.begin(), row.datagram.begin() + readable);
    Ipv6Datagram d{};
    const Ipv6Datagram::Verdict verdict = Ipv6Datagram::Decode(bytes.data(), readable, length, &d);
    ASSERT_EQ(verdict, row.verdict) << Ipv6VerdictText(verdict);
    if (verdict != Ipv6Datagram::kDecoded)
        return;
    const Expected& e = row.expected;
    EXPECT_EQ(d.wireLength, e.wireLength);
    EXPECT_EQ(d.upperProtocol, e.upperProtocol);
    EXPECT_EQ(d.upperOffset, e.upperOffset);
    EXPECT_EQ(d.hasPorts, e.sourcePort >= 0);
    if (d.hasPorts) {
        EXPECT_EQ(d.sourcePort, e.sourcePort);
        EXPECT_EQ(d.destinationPort, e.destinationPort);
    }
    EXPECT_EQ(d.extensionHeaders, e.extensionHeaders);
    EXPECT_EQ(d.fragmented, e.fragmented);
    if (d.fragmented) {
        EXPECT_EQ(d.fragmentId, e.fragmentId);
        EXPECT_EQ(d.fragmentOffset, e.fragmentOffset);
        EXPECT_EQ(d.moreFragments, e.moreFragments);
    }
    EXPECT_EQ(d.jumbo, e.jumbo);
    EXPECT_EQ(d.source, reinterpret_cast<const uint8_t*>(bytes.data() + 8));
    EXPECT_EQ(d.destination, reinterpret_cast<const uint8_t*>(bytes.data() + 24));
}

using V = Ipv6Datagram;
constexpr uint32_t kId = 0x9f9b3bbc;

INSTANTIATE_TEST_SUITE_P(
    Captured, Ipv6DecodeTest,
    ::testing::Values(
        Row{"udpPlain", Hex(kUdpPlain), 0, -1, V::kDecoded, {53, 17, 40, 55122, 20001}},
        Row{"udpHopByHopAndDestination",
            Hex(kUdpHopByHopAndDestination),
            0,
            -1,
            V::kDecoded,
            {76, 17, 56, 55122, 20001, 2}},
        Row{"udpFirstFragment",
            Hex(kUdpFirstFragment),
            1280,
            -1,
            V::kDecoded,
            {1280, 17, 56, 55122, 20001, 2, true, kId, 0, true}},
        Row{"udpMiddleFragment",
            Hex(kUdpMiddleFragment),
            1280,
            -1,
            V::kDecoded,
            {1280, 17, -1, -1, -1, 2, true, kId, 1224, true}},
        Row{"udpLastFragment",
            Hex(kUdpLastFragment),
            616,
            -1,
            V::kDecoded,
            {616, 17, -1, -1, -1, 2, true, kId, 2448, false}},
        Row{"tcpSyn", Hex(kTcpSyn), 0, -1, V::kDecoded, {80, 6, 40, 35226, 20000}},
        Row{"tcpData", Hex(kTcpData), 172, -1, V::kDecoded, {172, 6, 40, 35226, 20000}},
        // The capture's snapshot cut into the fragment header.
        Row{"fragmentPastSnapshot", Hex(kUdpFirstFragment), 1280, 52, V::kPastSnapshot, {}},
        Row{"portsPastSnapshot", Hex(kUdpFirstFragment), 1280, 58, V::kPastSnapshot, {}},
        Row{"fixedHeaderPastSnapshot", Hex(kTcpSyn), 0, 39, V::kPastSnapshot, {}},
        // The frame ended before the payload length said.
        Row{"cutShortOnTheWire", Hex(kTcpData), 120, -1, V::kTruncated, {}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Built, Ipv6DecodeTest,
    ::testing::Values(
        Row{"routingThenTcp",
            Ipv6(43, {Routing(6), Tcp()}),
            0,
            -1,
            V::kDecoded,
            {84, 6, 64, 41000, 20000, 1}},
        Row{"everyHeader",
            Ipv6(0, {Options(60, 0), Options(43, 1), Routing(44), Fragment(51, 0, false, 7),
                     Authentication(60), Options(17, 0), Udp()}),
            0,
            -1,
            V::kDecoded,
            {136, 17, 128, 41000, 20000, 6, true, 7, 0, false}},
        Row{"esp", Ipv6(50, {Bytes(40, 0)}), 0, -1, V::kDecoded, {80, 50, 40}},
        Row{"icmpv6", Ipv6(58, {Bytes(8, 0)}), 0, -1, V::kDecoded, {48, 58, 40}},
        Row{"noNextHeader", Ipv6(59, {}), 0, -1, V::kDecoded, {40, 59, 40}},
        Row{"noNextHeaderPadded",
            Cat({Ipv6(59, {}), Bytes(6, 0)}),
            0,
            -1,
            V::kDecoded,
            {40, 59, 40}},
        Row{"laterTcpFragment",
            Ipv6(44, {Fragment(6, 1448, true, 9), Bytes(64, 0)}),
            0,
            -1,
            V::kDecoded,
            {112, 6, -1, -1, -1, 1, true, 9, 1448, true}},
        Row{"eightHeaders",
            Ipv6(60, {Chain(8), Udp()}),
            0,
            -1,
            V::kDecoded,
            {112, 17, 104, 41000, 20000, 8}},
        Row{"jumbo",
            Cat({FixedHeader(0, 0), Options(6, 0, Jumbo(100000)), Tcp()}),
            100040,
            -1,
            V::kDecoded,
            {100040, 6, 48, 41000, 20000, 1, false, 0, 0, false, true}},
        Row{"bigTcpWithoutOption",
            Cat({FixedHeader(6, 0), Tcp()}),
            150000,
            -1,
            V::kDecoded,
            {150000, 6, 40, 41000, 20000, 0, false, 0, 0, false, true}},

        Row{"notIpv6", Cat({Bytes{0x45}, Bytes(59, 0)}), 0, -1, V::kNotIpv6, {}},
        Row{"shorterThanItsHeader", Ipv6(59, {}), 39, 39, V::kTruncated, {}},
        Row{"payloadLengthPastTheWire",
            Ipv6(17, {Udp(), Bytes(100, 0)}),
            100,
            -1,
            V::kTruncated,
            {}},
        Row{"optionsPastTheDatagram",
            Ipv6(60, {Bytes{17, 10, 1, 4, 0, 0, 0, 0}}),
            0,
            -1,
            V::kTruncated,
            {}},
        Row{"optionsPastTheSnapshot",
            Cat({FixedHeader(60, 1460), Options(17, 10)}),
            1500,
            60,
            V::kPastSnapshot,
            {}},
        Row{"udpHeaderPastTheDatagram", Ipv6(17, {Bytes(4, 0)}), 0, -1, V::kTruncated, {}},
        Row{"tcpHeaderPastTheSnapshot",
            Cat({FixedHeader(6, 1460), Tcp()}),
            1500,
            50,
            V::kPastSnapshot,
            {}},
        Row{"nineHeaders", Ipv6(60, {Chain(9), Udp()}), 0, -1, V::kChainTooLong, {}},
        Row{"chainPastItsLimit",
            Cat({FixedHeader(0, 1460), Options(17, 32)}),
            1500,
            -1,
            V::kChainTooLong,
            {}},
        Row{"hopByHopSecond",
            Ipv6(60, {Options(0, 0), Options(17, 0), Udp()}),
            0,
            -1,
            V::kMisplacedHopByHop,
            {}},
        Row{"optionPastItsHeader",
            Ipv6(0, {Options(17, 0, {1, 9}), Udp()}),
            0,
            -1,
            V::kBadOptions,
            {}},
        Row{"jumboOfAShortDatagram",
            Cat({FixedHeader(0, 0), Options(6, 0, Jumbo(65535)), Tcp()}),
            65575,
            -1,
            V::kBadJumbo,
            {}},
        Row{"jumboWithPayloadLength",
            Ipv6(0, {Options(6, 0, Jumbo(100000)), Tcp()}),
            0,
            -1,
            V::kBadJumbo,
            {}},
        Row{"jumboFragmented",
            Cat({FixedHeader(0, 0), Options(44, 0, Jumbo(100000)), Fragment(6, 0, true, 1), Tcp()}),
            100040,
            -1,
            V::kBadJumbo,
            {}},
        Row{"jumboPastTheWire",
            Cat({FixedHeader(0, 0), Options(6, 0, Jumbo(200000)), Tcp()}),
            100040,
            -1,
            V::kTruncated,
            {}},
        Row{"zeroPayloadLengthOfAShortDatagram",
            Cat({FixedHeader(6, 0), Tcp()}),
            1500,
            -1,
            V::kTruncated,
            {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A decoded datagram of `frame` (all of it readable; length 0: its size).
Ipv6Datagram Decoded(const Bytes& frame, uint32_t length) {
    if (length == 0)
        length = static_cast<uint32_t>(frame.size());
    Ipv6Datagram d{};
    const auto verdict = Ipv6Datagram::Decode(reinterpret_cast<const char*>(frame.data()),
                                              static_cast<int>(frame.size()), length, &d);
    EXPECT_EQ(verdict, Ipv6Datagram::kDecoded) << Ipv6VerdictText(verdict);
    return d;
}

TEST(Ipv6FragmentFlowsTest, LaterFragmentsTakeTheirFirstFragmentsPorts) {
    const Bytes first = Hex(kUdpFirstFragment), middle = Hex(kUdpMiddleFragment),
                last = Hex(kUdpLastFragment);
    Ipv6FragmentFlows flows;
    Ipv6Datagram d = Decoded(middle, 1280);
    EXPECT_FALSE(flows.Resolve(&d)) << "no first fragment seen yet";
    EXPECT_FALSE(d.hasPorts);
    d = Decoded(first, 1280);
    EXPECT_TRUE(flows.Resolve(&d));
    for (const Bytes* later : {&middle, &last}) {
        d = Decoded(*later, 1280);
        ASSERT_TRUE(flows.Resolve(&d));
        EXPECT_EQ(d.upperProtocol, 17);
        EXPECT_EQ(d.sourcePort, 55122);
        EXPECT_EQ(d.destinationPort, 20001);
    }
    // Another identification, or another source with the same one: not
    // that flow.
    Bytes otherId = middle;
    otherId[55] ^= 1;
    d = Decoded(otherId, 1280);
    EXPECT_FALSE(flows.Resolve(&d));
    Bytes otherSource = middle;
    otherSource[23] = 2;
    d = Decoded(otherSource, 1280);
    EXPECT_FALSE(flows.Resolve(&d));
    // Unfragmented datagrams keep their own ports, and teach nothing.
    d = Decoded(Hex(kTcpSyn), 80);
    EXPECT_TRUE(flows.Resolve(&d));
    EXPECT_EQ(d.sourcePort, 35226);
}

TEST(Ipv6FragmentFlowsTest, TheNewestFirstFragmentsAreKept) {
    Ipv6FragmentFlows flows;
    constexpr uint32_t kCount = 16 * Ipv6FragmentFlows::kSlots;
    for (uint32_t id = 1; id <= kCount; ++id) {
        Ipv6Datagram d =
            Decoded(Ipv6(44, {Fragment(17, 0, true, id), Udp(static_cast<uint16_t>(id))}), 0);
        ASSERT_TRUE(flows.Resolve(&d));
    }
    auto later = [&](uint32_t id) {
        Ipv6Datagram d = Decoded(Ipv6(44, {Fragment(17, 1448, false, id), Bytes(8, 0)}), 0);
        const bool found = flows.Resolve(&d);
        EXPECT_TRUE(!found || d.sourcePort == static_cast<uint16_t>(id)) << id;
        return found;
    };
    // Each set keeps its newest kWays: the newest kWays of all are there.
    for (uint32_t id = kCount - Ipv6FragmentFlows::kWays + 1; id <= kCount; ++id)
        EXPECT_TRUE(later(id)) << id;
    int kept = 0;
    for (uint32_t id = 1; id <= kCount; ++id)
        kept += later(id) ? 1 : 0;
    EXPECT_EQ(kept, Ipv6FragmentFlows::kSlots);
}

}  // namespace
