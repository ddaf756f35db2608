// Who may use a node: networks as the command line writes them, read
// strictly, and the addresses each one holds.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "toolkit/Ipv4Network.h"

namespace {

uint32_t Address(const char* dotted) {
    in_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET, dotted, &address), 1) << dotted;
    return ntohl(address.s_addr);
}

struct ListRow {
    const char* name;
    std::string text;
    std::string networks;   // NetworksText of the result; empty when refused
    std::string errorPart;  // refused rows
};

void PrintTo(const ListRow& row, std::ostream* out) {
    *out << row.name;
}

class Ipv4NetworkListTest : public ::testing::TestWithParam<ListRow> {};

TEST_P(Ipv4NetworkListTest, ReadsStrictly) {
    const ListRow& row = GetParam();
    std::string error;
    const auto networks = Ipv4Network::ParseList(row.text, &error);
    if (row.networks.empty()) {
        EXPECT_FALSE(networks) << NetworksText(*networks);
        EXPECT_NE(error.find(row.errorPart), std::string::npos) << error;
    } else {
        ASSERT_TRUE(networks) << error;
        EXPECT_EQ(NetworksText(*networks), row.networks);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Ipv4NetworkListTest,
    ::testing::Values(
        ListRow{"one", "192.0.2.0/24", "192.0.2.0/24", ""},
        ListRow{"addressAlone", "192.0.2.7", "192.0.2.7/32", ""},
        ListRow{"everyone", "0.0.0.0/0", "0.0.0.0/0", ""},
        ListRow{"oneHost", "203.0.113.9/32", "203.0.113.9/32", ""},
        ListRow{"several", "10.0.0.0/8,172.16.0.0/12,192.0.2.1",
                "10.0.0.0/8, 172.16.0.0/12, 192.0.2.1/32", ""},
        ListRow{"prefixLeadingZero", "10.0.0.0/08", "10.0.0.0/8", ""},
        ListRow{"empty", "", "", "no network given"},
        ListRow{"trailingComma", "10.0.0.0/8,", "", "an empty entry"},
        ListRow{"leadingComma", ",10.0.0.0/8", "", "an empty entry"},
        ListRow{"doubleComma", "10.0.0.0/8,,192.0.2.0/24", "", "an empty entry"},
        ListRow{"hostBitsSet", "192.0.2.1/24", "",
                "'192.0.2.1/24' has address bits set past its /24: write 192.0.2.0/24 for the "
                "network, or 192.0.2.1 for that one address"},
        ListRow{"hostBitsSetZeroPrefix", "10.0.0.0/0", "", "write 0.0.0.0/0"},
        ListRow{"prefixTooLong", "10.0.0.0/33", "", "'10.0.0.0/33' is not a network"},
        ListRow{"prefixNegative", "10.0.0.0/-1", "", "is not a network"},
        ListRow{"prefixMissing", "10.0.0.0/", "", "is not a network"},
        ListRow{"prefixWithSign", "10.0.0.0/+8", "", "is not a network"},
        ListRow{"twoSlashes", "10.0.0.0/8/8", "", "is not a network"},
        ListRow{"netmask", "10.0.0.0/255.0.0.0", "", "is not a network"},
        ListRow{"shortenedAddress", "10/8", "", "'10/8' is not a network"},
        ListRow{"octetTooLarge", "10.0.0.256/32", "", "is not a network"},
        ListRow{"hostName", "localhost", "", "is not a network"},
        ListRow{"spaceAfterComma", "10.0.0.0/8, 192.0.2.0/24", "",
                "' 192.0.2.0/24' is not a network"},
        ListRow{"trailingSpace", "10.0.0.0/8 ", "", "is not a network"},
        ListRow{"nulInside", std::string("10.0.0.0\0junk/8", 15), "", "is not a network"},
        ListRow{"ipv6", "2001:db8::/32", "", "is not a network"},
        ListRow{"badAfterGood", "10.0.0.0/8,10.0.0.0/64", "", "'10.0.0.0/64'"}),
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

class Ipv4NetworkContainsTest : public ::testing::TestWithParam<ContainsRow> {};

TEST_P(Ipv4NetworkContainsTest, HoldsExactlyItsAddresses) {
    const ContainsRow& row = GetParam();
    const auto network = Ipv4Network::Parse(row.network);
    ASSERT_TRUE(network);
    EXPECT_EQ(network->Contains(Address(row.address)), row.contained);
    EXPECT_EQ(IsAllowedBy({*network}, Address(row.address)), row.contained);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, Ipv4NetworkContainsTest,
    ::testing::Values(ContainsRow{"first", "192.0.2.0/24", "192.0.2.0", true},
                      ContainsRow{"last", "192.0.2.0/24", "192.0.2.255", true},
                      ContainsRow{"justBelow", "192.0.2.0/24", "192.0.1.255", false},
                      ContainsRow{"justAbove", "192.0.2.0/24", "192.0.3.0", false},
                      ContainsRow{"oddPrefixInside", "198.18.0.2/31", "198.18.0.3", true},
                      ContainsRow{"oddPrefixOutside", "198.18.0.2/31", "198.18.0.1", false},
                      ContainsRow{"hostItself", "198.18.0.2", "198.18.0.2", true},
                      ContainsRow{"hostNeighbour", "198.18.0.2", "198.18.0.3", false},
                      ContainsRow{"everyoneLow", "0.0.0.0/0", "0.0.0.0", true},
                      ContainsRow{"everyoneHigh", "0.0.0.0/0", "255.255.255.255", true},
                      ContainsRow{"topBitOnly", "128.0.0.0/1", "127.255.255.255", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ipv4NetworkListsTest, NoNetworksRefuseNobodyAndSeveralAllowAnyOfThem) {
    EXPECT_TRUE(IsAllowedBy({}, Address("203.0.113.1")));
    const auto networks = Ipv4Network::ParseList("10.0.0.0/8,192.0.2.7");
    ASSERT_TRUE(networks);
    EXPECT_TRUE(IsAllowedBy(*networks, Address("10.200.3.4")));
    EXPECT_TRUE(IsAllowedBy(*networks, Address("192.0.2.7")));
    EXPECT_FALSE(IsAllowedBy(*networks, Address("192.0.2.8")));
    EXPECT_FALSE(IsAllowedBy(*networks, Address("11.0.0.1")));
}

}  // namespace
