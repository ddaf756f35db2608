#include "measure/TrafficFilter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "Datagrams.h"
#include "measure/HeaderDecoding.h"

namespace {

using measuretest::DatagramSpec;
using measuretest::MakeDatagram;

struct PatternRow {
    std::string name;
    std::string text;
    bool validPattern;
    bool dottedQuad;
};

const PatternRow kPatternRows[] = {
    {"AllWildcards", "*.*.*.*", true, false},
    {"TwoWildcards", "192.168.*.*", true, false},
    {"Plain", "10.0.0.1", true, true},
    {"Loopback", "127.0.0.1", true, true},
    {"DoubleDot", "1..2.3.4", true, true},
    {"OuterDots", ".1.2.3.4.", true, true},
    {"LeadingZero", "01.2.3.4", true, true},
    {"ThreeParts", "192.168.1", false, false},
    {"FiveParts", "1.2.3.4.5", false, false},
    {"Above255", "256.1.1.1", false, false},
    {"PartTooLong", "0001.2.3.4", false, false},
    {"StarWithDigit", "1*.2.3.4", false, false},
    {"Negative", "1.2.3.-4", false, false},
    {"Empty", "", false, false},
    {"DotsOnly", "...", false, false},
    {"HostName", "localhost", false, false},
    {"DottedHostName", "www.example.co.uk", false, false},
    {"Blank", "1.2.3. 4", false, false},
};

class AddressPatterns : public ::testing::TestWithParam<PatternRow> {};

TEST_P(AddressPatterns, ValidityAndDottedQuad) {
    const PatternRow& row = GetParam();
    EXPECT_EQ(IsValidAddressPattern(row.text), row.validPattern);
    EXPECT_EQ(IsDottedQuad(row.text), row.dottedQuad);
    TrafficFilter filter;
    EXPECT_EQ(filter.AddAddressRule(row.text, 1), row.validPattern);
    EXPECT_EQ(filter.addressRules.size(), row.validPattern ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Texts, AddressPatterns, ::testing::ValuesIn(kPatternRows),
                         [](const auto& info) { return info.param.name; });

TEST(ParseAddressPattern, ReadsPartsLikeAtoi) {
    std::array<int16_t, 4> octets{};
    ASSERT_TRUE(ParseAddressPattern("01.2.3.4", octets));
    EXPECT_EQ(octets, (std::array<int16_t, 4>{1, 2, 3, 4}));
    ASSERT_TRUE(ParseAddressPattern("..*.5.*.7.", octets));
    EXPECT_EQ(octets, (std::array<int16_t, 4>{-1, 5, -1, 7}));
    ASSERT_TRUE(ParseAddressPattern("1x.2.3.4.99", octets));  // fifth part ignored
    EXPECT_EQ(octets, (std::array<int16_t, 4>{1, 2, 3, 4}));
    octets = {9, 9, 9, 9};
    EXPECT_FALSE(ParseAddressPattern("5.6.7", octets));
    EXPECT_EQ(octets, (std::array<int16_t, 4>{5, 6, 7, 9}));  // filled so far, rest untouched
}

TEST(FilterRules, DuplicatesAreRefused) {
    TrafficFilter filter;
    EXPECT_TRUE(filter.AddAddressRule("*.*.*.*", 1));
    EXPECT_FALSE(filter.AddAddressRule("*.*.*.*", 0));
    // Texts compare byte for byte: the same address written twice ways is two rules.
    EXPECT_TRUE(filter.AddAddressRule("1.2.3.4", 1));
    EXPECT_TRUE(filter.AddAddressRule("01.2.3.4", 1));
    EXPECT_EQ(filter.addressRules.size(), 3u);
    EXPECT_EQ(filter.addressRules[0].verdict, 1);
    EXPECT_EQ(filter.addressRules[2].pattern, "01.2.3.4");
    EXPECT_EQ(filter.addressRules[2].octets, (std::array<int16_t, 4>{1, 2, 3, 4}));

    EXPECT_TRUE(filter.AddPortRule(0, 1));
    EXPECT_FALSE(filter.AddPortRule(0, 0));
    EXPECT_TRUE(filter.AddPortRule(80, 0));
    EXPECT_EQ(filter.portRules.size(), 2u);
}

struct RuleSet {
    std::vector<std::pair<std::string, uint8_t>> addressRules;
    std::vector<std::pair<uint16_t, uint8_t>> portRules;
};

TrafficFilter Build(const RuleSet& rules, const std::string& local = "") {
    TrafficFilter filter;
    for (const auto& [pattern, verdict] : rules.addressRules)
        EXPECT_TRUE(filter.AddAddressRule(pattern, verdict));
    for (const auto& [port, verdict] : rules.portRules)
        EXPECT_TRUE(filter.AddPortRule(port, verdict));
    filter.SetLocalAddress(local);
    return filter;
}

struct AddressMatchRow {
    std::string name;
    RuleSet rules;
    std::string address;
    uint8_t expected;
};

const AddressMatchRow kAddressMatchRows[] = {
    {"RangeFits", {{{"10.*.*.*", 1}}, {}}, "10.1.2.3", 1},
    {"RangeMisses", {{{"10.*.*.*", 1}}, {}}, "11.1.2.3", 0},
    {"ConcreteBeatsWildcard", {{{"*.*.*.*", 1}, {"10.0.0.5", 0}}, {}}, "10.0.0.5", 0},
    {"WildcardIsDefault", {{{"*.*.*.*", 1}, {"10.0.0.5", 0}}, {}}, "10.0.0.6", 1},
    {"LastWildcardIsDefault", {{{"*.*.*.*", 1}, {"*..*.*.*", 0}}, {}}, "8.8.4.4", 0},
    {"FirstFittingRuleWins", {{{"10.*.*.*", 2}, {"10.0.*.*", 3}}, {}}, "10.0.1.1", 2},
    {"NoRules", {}, "10.0.0.1", 0},
    {"UnparsableAddress", {{{"*.*.*.*", 1}}, {}}, "10.0.0", 0},
    {"LeadingZeroAddress", {{{"10.0.0.5", 7}}, {}}, "010.0.0.05", 7},
};

class AddressMatching : public ::testing::TestWithParam<AddressMatchRow> {};

TEST_P(AddressMatching, Verdict) {
    const AddressMatchRow& row = GetParam();
    EXPECT_EQ(Build(row.rules).MatchAddress(row.address), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rules, AddressMatching, ::testing::ValuesIn(kAddressMatchRows),
                         [](const auto& info) { return info.param.name; });

TEST(PortMatching, ConcretePortBeforeAnyPort) {
    const TrafficFilter filter = Build({{}, {{80, 0}, {0, 1}}});
    EXPECT_EQ(filter.MatchPort(80), 0);
    EXPECT_EQ(filter.MatchPort(81), 1);
    EXPECT_EQ(filter.MatchPort(0), 1);
    EXPECT_EQ(Build({{}, {}}).MatchPort(80), 0);
    EXPECT_EQ(Build({{}, {{0, 3}, {0 + 443, 4}}}).MatchPort(443), 4);
}

// The rules both programs build.
const RuleSet kProgramRules{{{"*.*.*.*", 1}}, {{0, 1}}};

struct LengthRow {
    std::string name;
    int length;
    uint8_t protocol;
    unsigned reserved;
    bool accepted;
};

const LengthRow kLengthRows[] = {
    {"Twenty", 20, 6, 0, false},
    {"TwentyOne", 21, 17, 0, false},
    {"TwentyEightUdp", 28, 17, 0, false},
    {"TwentyEightTcp", 28, 6, 0, false},
    {"TwentyNineUdp", 29, 17, 0, true},
    {"TwentyNineIcmp", 29, 1, 0, true},
    {"FortyTcp", 40, 6, 0, true},
    {"FortyOneTcp", 41, 6, 0, true},
    {"FortyOneReservedBits", 41, 6, 5, true},
    {"Negative", -1, 6, 0, false},
    {"Zero", 0, 6, 0, false},
    {"Large", 65535, 6, 0, true},
};

class DatagramLengths : public ::testing::TestWithParam<LengthRow> {};

TEST_P(DatagramLengths, ProgramRules) {
    const LengthRow& row = GetParam();
    DatagramSpec spec;
    spec.length = row.length;
    spec.protocol = row.protocol;
    spec.reserved = row.reserved;
    const auto bytes = MakeDatagram(spec);
    EXPECT_EQ(Build(kProgramRules, "198.18.0.1").MatchDatagram(bytes.data(), row.length),
              row.accepted);
}

INSTANTIATE_TEST_SUITE_P(Thresholds, DatagramLengths, ::testing::ValuesIn(kLengthRows),
                         [](const auto& info) { return info.param.name; });

TEST(DatagramLengths, ShortDatagramIsNotReadPastItsLength) {
    // Only 21 bytes exist; a filter that looked for ports would read beyond.
    char shortDatagram[21] = {0x45};
    EXPECT_FALSE(Build(kProgramRules).MatchDatagram(shortDatagram, 21));
}

// Peer side and direction: the peer is the far end in both directions.
TEST(PeerSide, JudgedByTheFarEnd) {
    const std::string local = "198.18.0.2";
    // Refuse the node's test port and one far host; accept everything else.
    const TrafficFilter filter =
        Build({{{"*.*.*.*", 1}, {"10.0.0.66", 0}}, {{20000, 0}, {0, 1}}}, local);

    DatagramSpec out{local, "10.0.0.9", 40000, 20000, 100, 17, 0};
    DatagramSpec back{"10.0.0.9", local, 20000, 40000, 100, 17, 0};
    EXPECT_FALSE(filter.MatchDatagram(MakeDatagram(out).data(), 100));
    EXPECT_FALSE(filter.MatchDatagram(MakeDatagram(back).data(), 100));
    EXPECT_TRUE(filter.IsArriving(MakeDatagram(back).data()));
    EXPECT_FALSE(filter.IsArriving(MakeDatagram(out).data()));

    // Our own port number 20000 on the local end does not matter.
    DatagramSpec fromLocalPort{local, "10.0.0.9", 20000, 5001, 100, 17, 0};
    EXPECT_TRUE(filter.MatchDatagram(MakeDatagram(fromLocalPort).data(), 100));

    // The refused host, in either direction.
    DatagramSpec toRefused{local, "10.0.0.66", 40000, 5001, 100, 17, 0};
    DatagramSpec fromRefused{"10.0.0.66", local, 5001, 40000, 100, 17, 0};
    EXPECT_FALSE(filter.MatchDatagram(MakeDatagram(toRefused).data(), 100));
    EXPECT_FALSE(filter.MatchDatagram(MakeDatagram(fromRefused).data(), 100));

    // Without a local address every datagram is judged by its destination:
    // a datagram from 10.0.0.66 to us is now judged by our own address.
    const TrafficFilter unset = Build({{{"*.*.*.*", 1}, {"10.0.0.66", 0}}, {{0, 1}}});
    EXPECT_TRUE(unset.MatchDatagram(MakeDatagram(fromRefused).data(), 100));
    EXPECT_FALSE(unset.IsArriving(MakeDatagram(fromRefused).data()));
}

// IPv6 datagrams: no IPv4 pattern but "*.*.*.*" matches their addresses, so
// they take its verdict; port rules judge the far end's port as for IPv4;
// one without ports takes port 0's verdict.
TEST(PeerSide, Ipv6TakesTheWildcardVerdictAndThePortRules) {
    const std::string local = "2001:db8::2";
    const TrafficFilter filter =
        Build({{{"*.*.*.*", 1}, {"10.0.0.66", 0}}, {{20000, 0}, {0, 1}}}, local);
    auto decoded = [](const DatagramSpec& spec, Ipv6Datagram* datagram) {
        static measuretest::Snapshot bytes;
        bytes = MakeDatagram(spec);
        EXPECT_EQ(Ipv6Datagram::Decode(bytes.data(), spec.length, spec.length, datagram),
                  Ipv6Datagram::kDecoded);
        return bytes.data();
    };
    Ipv6Datagram datagram;
    const char* back = decoded({"2001:db8::9", local, 20000, 40000, 100, 17, 0}, &datagram);
    EXPECT_TRUE(filter.IsArrivingIpv6(back));
    EXPECT_FALSE(filter.MatchIpv6Datagram(datagram, true));  // from the refused port
    const char* out = decoded({local, "2001:db8::9", 40000, 5001, 100, 17, 0}, &datagram);
    EXPECT_FALSE(filter.IsArrivingIpv6(out));
    EXPECT_TRUE(filter.MatchIpv6Datagram(datagram, false));
    // Our own port 20000 on the local end does not matter.
    decoded({local, "2001:db8::9", 20000, 5001, 100, 17, 0}, &datagram);
    EXPECT_TRUE(filter.MatchIpv6Datagram(datagram, false));
    // ICMPv6: no ports, port 0's verdict.
    decoded({local, "2001:db8::9", 0, 0, 100, 58, 0}, &datagram);
    EXPECT_TRUE(filter.MatchIpv6Datagram(datagram, false));
    const TrafficFilter portless = Build({{{"*.*.*.*", 1}}, {{20000, 1}}}, local);
    EXPECT_FALSE(portless.MatchIpv6Datagram(datagram, false));
    // Without the wildcard rule no IPv6 datagram is measured.
    const TrafficFilter onlyIpv4 = Build({{{"10.*.*.*", 1}}, {{0, 1}}}, local);
    decoded({"2001:db8::9", local, 20000, 40000, 100, 17, 0}, &datagram);
    EXPECT_FALSE(onlyIpv4.MatchIpv6Datagram(datagram, true));
    // A mapped local address is its IPv4 one; an IPv6 local takes no IPv4.
    const TrafficFilter mapped = Build({{{"*.*.*.*", 1}}, {{0, 1}}}, "::ffff:198.18.0.2");
    EXPECT_TRUE(
        mapped.IsArriving(MakeDatagram({"10.0.0.9", "198.18.0.2", 1, 2, 100, 17, 0}).data()));
    EXPECT_FALSE(filter.IsArriving(MakeDatagram({"10.0.0.9", "0.0.0.0", 1, 2, 100, 17, 0}).data()));
}

// A host serving both families on its interface: datagrams arrive at any
// of its addresses, of either family; a new local address forgets them.
TEST(PeerSide, AddedLocalAddressesOfBothFamiliesAreArrivals) {
    TrafficFilter filter = Build({{{"*.*.*.*", 1}}, {{0, 1}}}, "198.18.0.1");
    filter.AddLocalAddress("2001:db8::1");
    filter.AddLocalAddress("fe80::1%veth0");
    filter.AddLocalAddress("198.18.0.9");
    filter.AddLocalAddress("no address");
    EXPECT_EQ(filter.LocalAddress(), "198.18.0.1");
    const auto arriving4 = [&filter](const char* destination) {
        return filter.IsArriving(MakeDatagram({"10.0.0.9", destination, 1, 2, 100, 17, 0}).data());
    };
    const auto arriving6 = [&filter](const char* destination) {
        return filter.IsArrivingIpv6(
            MakeDatagram({"2001:db8::9", destination, 1, 2, 100, 17, 0}).data());
    };
    EXPECT_TRUE(arriving4("198.18.0.1"));
    EXPECT_TRUE(arriving4("198.18.0.9"));
    EXPECT_FALSE(arriving4("198.18.0.2"));
    EXPECT_TRUE(arriving6("2001:db8::1"));
    EXPECT_TRUE(arriving6("fe80::1"));
    EXPECT_FALSE(arriving6("2001:db8::2"));
    filter.SetLocalAddress("198.18.0.1");
    EXPECT_FALSE(arriving4("198.18.0.9"));
    EXPECT_FALSE(arriving6("2001:db8::1"));
}

// What the rules say when applied to the decoded texts, step by step, with
// nothing but the public text operations: the reference for the byte path.
bool TextVerdict(const TrafficFilter& filter, const char* data, int length) {
    if (length <= 20)
        return false;
    const IpHeaderInfo ip = DecodeIpHeader(data);
    const bool arriving = filter.LocalAddress() == ip.destinationAddress;
    const std::string peer = arriving ? ip.sourceAddress : ip.destinationAddress;
    if (filter.MatchAddress(peer) == 0)
        return false;
    int port;
    if (length > 40 && DecodeTcpHeader(data + 20).reserved == 0) {
        const TcpHeaderInfo tcp = DecodeTcpHeader(data + 20);
        port = arriving ? tcp.sourcePort : tcp.destinationPort;
    } else {
        if (length <= 28)
            return false;
        const UdpHeaderInfo udp = DecodeUdpHeader(data + 20);
        port = arriving ? udp.sourcePort : udp.destinationPort;
    }
    return filter.MatchPort(static_cast<uint16_t>(port)) != 0;
}

struct EquivalenceRow {
    std::string name;
    RuleSet rules;
    std::string local;
};

const EquivalenceRow kEquivalenceRows[] = {
    {"ProgramRules", kProgramRules, "10.0.0.1"},
    {"ProgramRulesNoLocal", kProgramRules, ""},
    {"LocalWithLeadingZero", {{{"*.*.*.*", 1}, {"10.0.0.2", 0}}, {{0, 1}}}, "010.0.0.1"},
    {"LocalWithDots", {{{"*.*.*.*", 1}, {"10.0.0.2", 0}}, {{0, 1}}}, ".10.0.0.1"},
    {"LocalHostName", {{{"*.*.*.*", 1}, {"10.0.0.2", 0}}, {{0, 1}}}, "localhost"},
    {"Ranges", {{{"10.0.*.*", 1}, {"*.*.*.*", 0}, {"10.0.0.3", 0}}, {{7, 0}, {0, 1}}}, "10.0.0.1"},
    {"PortsOnly", {{{"*.*.*.*", 1}}, {{7, 1}, {8, 1}}}, "10.0.0.2"},
    {"NothingAccepted", {{{"*.*.*.*", 0}}, {{0, 1}}}, "10.0.0.1"},
};

class TextAndBytePaths : public ::testing::TestWithParam<EquivalenceRow> {};

TEST_P(TextAndBytePaths, SameVerdicts) {
    const EquivalenceRow& row = GetParam();
    const TrafficFilter filter = Build(row.rules, row.local);
    std::mt19937 random(11);
    const char* hosts[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.1.1", "10.1.0.1", "192.0.2.1"};
    const int lengths[] = {-5, 0, 20, 21, 28, 29, 40, 41, 60, 1500, 65535};
    for (int i = 0; i < 4000; ++i) {
        DatagramSpec spec;
        spec.source = hosts[random() % 6];
        spec.destination = hosts[random() % 6];
        spec.sourcePort = static_cast<uint16_t>(random() % 10);
        spec.destinationPort = static_cast<uint16_t>(random() % 10);
        spec.reserved = random() % 3 == 0 ? random() % 64 : 0;
        spec.length = lengths[random() % 11];
        const auto bytes = MakeDatagram(spec);
        SCOPED_TRACE(spec.source + " > " + spec.destination + " ports " +
                     std::to_string(spec.sourcePort) + ">" + std::to_string(spec.destinationPort) +
                     " length " + std::to_string(spec.length));
        ASSERT_EQ(filter.MatchDatagram(bytes.data(), spec.length),
                  TextVerdict(filter, bytes.data(), spec.length));
        ASSERT_EQ(filter.IsArriving(bytes.data()),
                  filter.LocalAddress() == DecodeIpHeader(bytes.data()).destinationAddress);
    }
}

INSTANTIATE_TEST_SUITE_P(Filters, TextAndBytePaths, ::testing::ValuesIn(kEquivalenceRows),
                         [](const auto& info) { return info.param.name; });

TEST(FilterValue, CopiesCarryRulesAndLocalAddress) {
    TrafficFilter original = Build({{{"*.*.*.*", 1}}, {{0, 1}}}, "10.0.0.1");
    TrafficFilter copy = original;
    original.SetLocalAddress("10.0.0.2");
    DatagramSpec toFirst{"10.0.0.9", "10.0.0.1", 1, 2, 100, 17, 0};
    EXPECT_TRUE(copy.IsArriving(MakeDatagram(toFirst).data()));
    EXPECT_FALSE(original.IsArriving(MakeDatagram(toFirst).data()));
    EXPECT_EQ(copy.addressRules.size(), 1u);
}

}  // namespace
