// Who may use a node over either family: networks as the command line
// writes them, read strictly, and the addresses each one holds.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "toolkit/IpNetwork.h"

namespace {

struct ListRow {
    const char* name;
    std::string text;
    std::string networks;   // NetworksText of the result; empty when refused
    std::string errorPart;  // refused rows
};

void PrintTo(const ListRow& row, std::ostream* out) {
    *out << row.name;
}

class IpNetworkListTest : public ::testing::TestWithParam<ListRow> {};

TEST_P(IpNetworkListTest, ReadsStrictly) {
    const ListRow& row = GetParam();
    std::string error;
    const auto networks = IpNetwork::ParseList(row.text, &error);
    if (row.networks.empty()) {
        ASSERT_FALSE(networks) << NetworksText(*networks);
        EXPECT_NE(error.find(row.errorPart), std::string::npos) << error;
    } else {
        ASSERT_TRUE(networks) << error;
        EXPECT_EQ(NetworksText(*networks), row.networks);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IpNetworkListTest,
    ::testing::Values(
        ListRow{"ipv6", "2001:db8:7::/48", "2001:db8:7::/48", ""},
        ListRow{"ipv6AddressAlone", "2001:db8::7", "2001:db8::7/128", ""},
        ListRow{"ipv6Everyone", "::/0", "::/0", ""},
        ListRow{"ipv6OddPrefix", "2001:db8:7:8000::/49", "2001:db8:7:8000::/49", ""},
        ListRow{"linkLocalNetwork", "fe80::/10", "fe80::/10", ""},
        ListRow{"upperCase", "2001:DB8:7::/48", "2001:db8:7::/48", ""},
        ListRow{"mixed", "192.0.2.0/24,2001:db8:7::/48,10.0.0.1",
                "192.0.2.0/24, 2001:db8:7::/48, 10.0.0.1/32", ""},
        ListRow{"ipv6PrefixLeadingZero", "2001:db8::/032", "2001:db8::/32", ""},

        ListRow{"empty", "", "", "no network given"},
        ListRow{"trailingComma", "2001:db8::/32,", "", "an empty entry"},
        ListRow{"ipv6HostBitsSet", "2001:db8:7::1/48", "",
                "'2001:db8:7::1/48' has address bits set past its /48: write 2001:db8:7::/48 for "
                "the network, or 2001:db8:7::1 for that one address"},
        ListRow{"ipv6HostBitsZeroPrefix", "::1/0", "", "write ::/0"},
        ListRow{"ipv6PrefixTooLong", "2001:db8::/129", "",
                "'2001:db8::/129' is not a network (an IPv6 address with /0 to /128"},
        ListRow{"ipv6PrefixMissing", "2001:db8::/", "", "is not a network"},
        ListRow{"ipv6PrefixSigned", "2001:db8::/+32", "", "is not a network"},
        ListRow{"ipv6TwoSlashes", "2001:db8::/32/32", "", "is not a network"},
        ListRow{"ipv6BadAddress", "2001:db8::g/32", "",
                "'2001:db8::g/32' is not a network (an IPv6 address with /0 to /128, like "
                "2001:db8:7::/48, or an address alone): '2001:db8::g' has 'g', which is no group "
                "of hex digits"},
        ListRow{"ipv6NulInside", std::string("2001:db8::\0/32", 14), "", "is not a network"},
        ListRow{"ipv6Brackets", "[2001:db8::]/32", "", "has brackets"},
        ListRow{"ipv6Zone", "fe80::%eth0/64", "", "has a zone"},
        ListRow{"mappedNetwork", "::ffff:192.0.2.0/120", "",
                "'::ffff:192.0.2.0/120' is an IPv4-mapped network: write 192.0.2.0/24"},
        ListRow{"mappedAddress", "::ffff:192.0.2.7", "", "write 192.0.2.7/32"},
        ListRow{"compatibleNetwork", "::192.0.2.0/120", "", "is in the IPv4-compatible form"},
        ListRow{"mappedEverything", "::ffff:0:0/96", "", "write 0.0.0.0/0"},
        // IPv4 entries: read, and refused, exactly as Ipv4Network reads them.
        ListRow{"ipv4HostBitsSet", "2001:db8::/32,192.0.2.1/24", "",
                "'192.0.2.1/24' has address bits set past its /24: write 192.0.2.0/24 for the "
                "network, or 192.0.2.1 for that one address"},
        ListRow{"ipv4Shortened", "10/8", "",
                "'10/8' is not a network (an IPv4 address with /0 to /32, like 192.0.2.0/24, or "
                "an address alone)"},
        ListRow{"spaceAfterComma", "10.0.0.0/8, 2001:db8::/32", "",
                "' 2001:db8::/32' is not a network"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ContainsRow {
    const char* name;
    const char* network;
    const char* address;
    bool contained;
};

void PrintTo(const ContainsRow& row, std::ostream* out) {
    *out << row.name;
}

class IpNetworkContainsTest : public ::testing::TestWithParam<ContainsRow> {};

TEST_P(IpNetworkContainsTest, HoldsExactlyItsAddresses) {
    const ContainsRow& row = GetParam();
    const auto network = IpNetwork::Parse(row.network);
    ASSERT_TRUE(network);
    const auto address = IpAddress::Parse(row.address);
    ASSERT_TRUE(address);
    EXPECT_EQ(network->Contains(*address), row.contained);
    EXPECT_EQ(IsAllowedBy({*network}, *address), row.contained);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, IpNetworkContainsTest,
    ::testing::Values(
        ContainsRow{"first", "2001:db8:7::/48", "2001:db8:7::", true},
        ContainsRow{"last", "2001:db8:7::/48", "2001:db8:7:ffff:ffff:ffff:ffff:ffff", true},
        ContainsRow{"justBelow", "2001:db8:7::/48", "2001:db8:6:ffff:ffff:ffff:ffff:ffff", false},
        ContainsRow{"justAbove", "2001:db8:7::/48", "2001:db8:8::", false},
        ContainsRow{"oddPrefixInside", "2001:db8:7:8000::/49", "2001:db8:7:ffff::1", true},
        ContainsRow{"oddPrefixOutside", "2001:db8:7:8000::/49", "2001:db8:7:7fff::1", false},
        ContainsRow{"hostItself", "2001:db8::7", "2001:db8::7", true},
        ContainsRow{"hostNeighbour", "2001:db8::7", "2001:db8::8", false},
        ContainsRow{"zoneIgnored", "fe80::/64", "fe80::1%eth0", true},
        ContainsRow{"ipv6EveryoneNotIpv4", "::/0", "192.0.2.1", false},
        ContainsRow{"ipv6EveryoneNotMapped", "::/0", "::ffff:192.0.2.1", false},
        ContainsRow{"mappedInIpv4Rule", "192.0.2.0/24", "::ffff:192.0.2.200", true},
        ContainsRow{"mappedOutsideIpv4Rule", "192.0.2.0/24", "::ffff:192.0.3.1", false},
        ContainsRow{"ipv4RuleNotIpv6", "0.0.0.0/0", "2001:db8::1", false},
        ContainsRow{"ipv4RuleNotNat64", "0.0.0.0/0", "64:ff9b::192.0.2.1", false},
        ContainsRow{"ipv4InIpv4Rule", "192.0.2.0/24", "192.0.2.9", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IpNetworkListsTest, NoNetworksRefuseNobodyAndSeveralAllowAnyOfThem) {
    EXPECT_TRUE(IsAllowedBy({}, *IpAddress::Parse("2001:db8::1")));
    const auto networks = IpNetwork::ParseList("10.0.0.0/8,2001:db8:7::/48");
    ASSERT_TRUE(networks);
    EXPECT_TRUE(IsAllowedBy(*networks, *IpAddress::Parse("10.1.2.3")));
    EXPECT_TRUE(IsAllowedBy(*networks, *IpAddress::Parse("::ffff:10.1.2.3")));
    EXPECT_TRUE(IsAllowedBy(*networks, *IpAddress::Parse("2001:db8:7::9")));
    EXPECT_FALSE(IsAllowedBy(*networks, *IpAddress::Parse("2001:db8:8::9")));
    EXPECT_FALSE(IsAllowedBy(*networks, *IpAddress::Parse("192.0.2.1")));
}

}  // namespace
