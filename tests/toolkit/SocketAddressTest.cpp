// Socket addresses from the endpoints' address texts, on sockets of either
// family, and the texts of the peers they come from.
#include "toolkit/SocketAddress.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

struct AddressRow {
    const char* name;
    const char* text;
    int family;  // of the socket
    bool emptyIsAny;
    bool made;
    const char* peerText;  // PeerText of the address made ("" when none)
    int error;             // errno when not made
};

class MakeSocketAddressTest : public ::testing::TestWithParam<AddressRow> {};

TEST_P(MakeSocketAddressTest, MakesTheAddressOfTheSocketsFamilyOrSaysWhyNot) {
    const AddressRow& row = GetParam();
    sockaddr_storage address{};
    socklen_t length = 0;
    errno = 0;
    const bool made =
        MakeSocketAddress(row.text, 20000, row.family, row.emptyIsAny, &address, &length);
    ASSERT_EQ(made, row.made);
    if (!made) {
        EXPECT_EQ(errno, row.error);
        return;
    }
    EXPECT_EQ(address.ss_family, row.family);
    EXPECT_EQ(length, row.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    EXPECT_EQ(PeerPort(address), 20000);
    EXPECT_EQ(PeerText(address, length), row.peerText);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MakeSocketAddressTest,
    ::testing::Values(
        AddressRow{"ipv4", "192.0.2.1", AF_INET, false, true, "192.0.2.1", 0},
        // inet_addr's reading, kept for IPv4: no address is the all-ones one.
        AddressRow{"ipv4NoAddress", "not.an.address", AF_INET, false, true, "255.255.255.255", 0},
        AddressRow{"ipv4Any", "", AF_INET, true, true, "0.0.0.0", 0},
        AddressRow{"ipv4MappedOnIpv6Socket", "192.0.2.1", AF_INET6, false, true, "192.0.2.1", 0},
        AddressRow{"ipv6Any", "", AF_INET6, true, true, "::", 0},
        AddressRow{"ipv6", "2001:DB8::1", AF_INET6, false, true, "2001:db8::1", 0},
        AddressRow{"ipv6InBrackets", "[2001:db8::1]", AF_INET6, false, true, "2001:db8::1", 0},
        AddressRow{"ipv6ZoneByIndex", "fe80::1%1", AF_INET6, false, true, "fe80::1%lo", 0},
        AddressRow{"ipv6ZoneByName", "fe80::1%lo", AF_INET6, false, true, "fe80::1%lo", 0},
        AddressRow{"ipv6OnIpv4Socket", "2001:db8::1", AF_INET, false, false, "", EAFNOSUPPORT},
        AddressRow{"ipv6Malformed", "2001:db8::g", AF_INET6, false, false, "", EINVAL},
        AddressRow{"zoneWithoutInterface", "fe80::1%nosuchif9", AF_INET6, false, false, "",
                   EADDRNOTAVAIL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SocketAddressTest, TheFamilyFollowsTheText) {
    EXPECT_EQ(FamilyOf(""), AF_INET);
    EXPECT_EQ(FamilyOf("192.0.2.1"), AF_INET);
    EXPECT_EQ(FamilyOf("::1"), AF_INET6);
    EXPECT_EQ(FamilyOf("[::1]"), AF_INET6);
    EXPECT_EQ(FamilyOf("::ffff:192.0.2.1"), AF_INET6);
}

TEST(SocketAddressTest, SameHostComparesAddressesNotPorts) {
    sockaddr_storage a{}, b{}, c{}, d{};
    socklen_t length = 0;
    ASSERT_TRUE(MakeSocketAddress("2001:db8::1", 1, AF_INET6, false, &a, &length));
    ASSERT_TRUE(MakeSocketAddress("2001:db8::1", 2, AF_INET6, false, &b, &length));
    ASSERT_TRUE(MakeSocketAddress("2001:db8::2", 1, AF_INET6, false, &c, &length));
    ASSERT_TRUE(MakeSocketAddress("192.0.2.1", 1, AF_INET, false, &d, &length));
    EXPECT_TRUE(SameHost(a, b));
    EXPECT_FALSE(SameHost(a, c));
    EXPECT_FALSE(SameHost(a, d));
}

}  // namespace
