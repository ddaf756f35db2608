// Addresses as a user types them, with the port that may go with them:
// what each form reads as, and what each malformed one is told.
#include <net/if.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "toolkit/IpAddress.h"
#include "toolkit/IpEndpoint.h"

namespace {

struct Row {
    const char* name;
    std::string text;
    std::string read;       // Text() of the result; empty when refused
    std::string errorPart;  // refused rows: part of the message
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

class IpAddressParseTest : public ::testing::TestWithParam<Row> {};

TEST_P(IpAddressParseTest, ReadsStrictly) {
    const Row& row = GetParam();
    std::string error;
    const std::optional<IpAddress> address = IpAddress::Parse(row.text, &error);
    if (row.read.empty()) {
        ASSERT_FALSE(address) << address->Text();
        EXPECT_NE(error.find(row.errorPart), std::string::npos) << error;
    } else {
        ASSERT_TRUE(address) << error;
        EXPECT_EQ(address->Text(), row.read);
        // What it writes, it reads back as the same address.
        const std::optional<IpAddress> again = IpAddress::Parse(address->Text());
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *address);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Literals, IpAddressParseTest,
    ::testing::Values(
        Row{"ipv4", "192.0.2.1", "192.0.2.1", ""}, Row{"ipv4Zeros", "0.0.0.0", "0.0.0.0", ""},
        Row{"ipv6", "2001:db8::1", "2001:db8::1", ""},
        Row{"ipv6Full", "2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1", ""},
        // inet_pton's reading, kept: RFC 4291 allows leading zeros in a
        // group and '::' for a single zero group.
        Row{"groupLeadingZeros", "::0001", "::1", ""},
        Row{"ipv6ShortensOneGroup", "2001:db8:1:2:3:4:5::", "2001:db8:1:2:3:4:5:0", ""},
        Row{"loopback", "::1", "::1", ""}, Row{"unspecified", "::", "::", ""},
        Row{"bracketed", "[2001:db8::1]", "2001:db8::1", ""},
        Row{"mappedDotted", "::ffff:192.0.2.1", "::ffff:192.0.2.1", ""},
        Row{"mappedHex", "::ffff:c000:201", "::ffff:192.0.2.1", ""},
        // Not in the retired form ::255.255.145.32 that inet_ntop writes.
        Row{"zeroPrefixedInHex", "::ffff:9120", "::ffff:9120", ""},
        Row{"nat64Dotted", "64:ff9b::192.0.2.1", "64:ff9b::c000:201", ""},
        Row{"zone", "fe80::1%eth0", "fe80::1%eth0", ""},
        Row{"zoneIndex", "fe80::1%2", "fe80::1%2", ""},
        Row{"zoneBracketed", "[fe80::a:b%veth-d.1]", "fe80::a:b%veth-d.1", ""},
        Row{"zoneLongest", "fe80::1%abcdefghijklmno", "fe80::1%abcdefghijklmno", ""},

        Row{"empty", "", "", "no address given"},
        Row{"leadingSpace", " 192.0.2.1", "", "' 192.0.2.1' has white space in it"},
        Row{"trailingNewline", "2001:db8::1\n", "", "has white space"},
        Row{"nulInside", std::string("192.0.2.1\0x", 11), "", "has a control character in it"},
        Row{"hostName", "localhost", "", "'localhost' is not an IP address"},
        Row{"ipv4Shortened", "127.1", "", "'127.1' has 2 parts, where an IPv4 address has four"},
        Row{"ipv4FiveParts", "192.0.2.1.5", "", "has 5 parts"},
        Row{"ipv4TrailingDot", "192.0.2.1.", "", "has 5 parts"},
        Row{"ipv4EmptyPart", "192.0..1", "", "has an empty part between its dots"},
        Row{"ipv4Octal", "010.0.0.1", "", "has a part with a leading zero ('010'"},
        Row{"ipv4Hex", "0x7f.0.0.1", "", "is not an IP address"},
        Row{"ipv4Above255", "192.0.2.256", "", "has a part above 255 ('256')"},
        Row{"ipv4Zone", "192.0.2.1%eth0", "", "only a link-local IPv6 address takes"},
        Row{"ipv4Port", "192.0.2.1:20000", "", "has a port, where only an address goes"},
        Row{"ipv4Bracketed", "[192.0.2.1]", "", "has brackets around an IPv4 address"},
        Row{"ipv6Port", "[2001:db8::1]:20000", "", "has a port, where only an address goes"},
        Row{"ipv6PortUnbracketed", "2001:db8::1:20000", "",
            "a port goes after the address in brackets, like [2001:db8::1]:20000"},
        Row{"openBracketOnly", "[2001:db8::1", "", "an opening bracket without its closing one"},
        Row{"closeBracketOnly", "2001:db8::1]", "", "a closing bracket without its opening one"},
        Row{"bracketInside", "2001:[db8::1]", "", "an opening bracket that does not start it"},
        Row{"emptyBrackets", "[]", "", "has nothing between its brackets"},
        Row{"afterBracket", "[2001:db8::1]x", "", "has something after its closing bracket"},
        Row{"nestedBrackets", "[[::1]]", "", "has something after its closing bracket"},
        Row{"twoShortenings", "2001::db8::1", "", "has '::' more than once"},
        Row{"groupTooLong", "2001:db80a::1", "", "a group of more than four hex digits ('db80a')"},
        Row{"notHex", "2001:db8::g1", "", "'g1', which is no group of hex digits"},
        Row{"nineGroups", "1:2:3:4:5:6:7:8:9", "", "has more than eight groups"},
        Row{"sevenGroups", "1:2:3:4:5:6:7", "", "fewer than eight groups and no '::'"},
        Row{"leadingColon", ":1::2", "", "starts with a single colon"},
        Row{"trailingColon", "1::2:", "", "ends with a single colon"},
        Row{"badDottedTail", "::ffff:192.0.2", "", "ends in '192.0.2', which is no dotted quad"},
        Row{"octalDottedTail", "::ffff:192.0.2.01", "", "which is no dotted quad"},
        Row{"compatible", "::192.0.2.1", "", "is an IPv4-compatible address"},
        Row{"zoneOnGlobal", "2001:db8::1%eth0", "", "only a link-local address (fe80::/10) takes"},
        Row{"zoneOnMapped", "::ffff:192.0.2.1%eth0", "", "only a link-local address"},
        Row{"linkLocalWithoutZone", "fe80::1", "", "a link-local address without a zone"},
        Row{"emptyZone", "fe80::1%", "", "has no zone after its '%'"},
        Row{"zoneTooLong", "fe80::1%abcdefghijklmnop", "", "a zone that is no interface name"},
        Row{"zoneWithSlash", "fe80::1%a/b", "", "a zone that is no interface name ('a/b')"},
        Row{"zoneWithColon", "fe80::1%eth0:1", "", "a zone that is no interface name"},
        Row{"zoneTwice", "fe80::1%eth0%1", "", "a zone that is no interface name"},
        Row{"zoneAlone", "%eth0", "", "is not an IP address"},
        Row{"prefix", "2001:db8::/48", "", "which is no group of hex digits"}),
    RowName);

class IpEndpointParseTest : public ::testing::TestWithParam<Row> {};

TEST_P(IpEndpointParseTest, ReadsAddressAndPort) {
    const Row& row = GetParam();
    std::string error;
    const std::optional<IpEndpoint> endpoint = IpEndpoint::Parse(row.text, &error);
    if (row.read.empty()) {
        ASSERT_FALSE(endpoint) << endpoint->Text();
        EXPECT_NE(error.find(row.errorPart), std::string::npos) << error;
    } else {
        ASSERT_TRUE(endpoint) << error;
        EXPECT_EQ(endpoint->Text(), row.read);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ports, IpEndpointParseTest,
    ::testing::Values(
        Row{"ipv4WithPort", "192.0.2.1:20000", "192.0.2.1:20000", ""},
        Row{"ipv4Alone", "192.0.2.1", "192.0.2.1", ""},
        Row{"ipv6WithPort", "[2001:db8::1]:20000", "[2001:db8::1]:20000", ""},
        Row{"ipv6BracketedAlone", "[2001:db8::1]", "2001:db8::1", ""},
        Row{"ipv6Alone", "2001:db8::1", "2001:db8::1", ""},
        Row{"zoneWithPort", "[fe80::1%eth0]:1", "[fe80::1%eth0]:1", ""},
        Row{"mappedWithPort", "[::ffff:192.0.2.1]:65535", "[::ffff:192.0.2.1]:65535", ""},
        Row{"portLeadingZero", "192.0.2.1:020000", "192.0.2.1:20000", ""},

        Row{"ipv6PortUnbracketed", "2001:db8::1:20000", "", "a port goes after the address"},
        Row{"portZero", "192.0.2.1:0", "", "has '0' for a port, which is a number from 1 to 65535"},
        Row{"portTooLarge", "[::1]:65536", "", "has '65536' for a port"},
        Row{"portSigned", "[::1]:+80", "", "has '+80' for a port"},
        Row{"portNamed", "192.0.2.1:http", "", "has 'http' for a port"},
        Row{"portMissing", "[::1]:", "", "'[::1]:' has no port after its colon"},
        Row{"ipv4PortMissing", "192.0.2.1:", "", "has no port after its colon"},
        Row{"twoPorts", "[::1]:80:81", "", "has '80:81' for a port"},
        Row{"badAddressWithPort", "localhost:80", "",
            "'localhost' is not an IP address (like 192.0.2.1 or 2001:db8::1) (in 'localhost:80')"},
        Row{"bracketedIpv4WithPort", "[192.0.2.1]:80", "", "has brackets around an IPv4 address"},
        Row{"empty", "", "", "no address given"}),
    RowName);

TEST(IpAddressTest, MappedAddressesAreTheirIpv4Address) {
    const auto mapped = IpAddress::Parse("::ffff:192.0.2.1");
    ASSERT_TRUE(mapped);
    EXPECT_FALSE(mapped->IsV4());
    EXPECT_TRUE(mapped->IsV4Mapped());
    EXPECT_EQ(mapped->Ipv4(), 0xC0000201u);
    EXPECT_EQ(IpAddress::Parse("192.0.2.1")->Ipv4(), 0xC0000201u);
    EXPECT_FALSE(IpAddress::Parse("64:ff9b::192.0.2.1")->Ipv4());
    EXPECT_FALSE(IpAddress::Parse("192.0.2.1")->IsV4Mapped());
    EXPECT_EQ(mapped->Unmapped(), *IpAddress::Parse("192.0.2.1"));
    EXPECT_EQ(IpAddress::Parse("fe80::1%lo")->Unmapped(), *IpAddress::Parse("fe80::1%lo"));
    EXPECT_EQ(IpAddress::Parse("64:ff9b::192.0.2.1")->Unmapped().Text(), "64:ff9b::c000:201");
}

// Through a socket address and back, as a peer's address comes from
// accept: the loopback interface stands for a zone's interface.
TEST(IpAddressTest, SocketAddressesCarryPortAndZone) {
    for (const char* text : {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1", "fe80::1%lo"}) {
        const auto address = IpAddress::Parse(text);
        ASSERT_TRUE(address) << text;
        sockaddr_storage storage{};
        socklen_t length = 0;
        std::string error;
        ASSERT_TRUE(address->ToSockaddr(20000, &storage, &length, &error)) << error;
        EXPECT_EQ(storage.ss_family, address->IsV4() ? AF_INET : AF_INET6) << text;
        const auto back = IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&storage), length);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->Text(), text);
        if (address->IsLinkLocal()) {
            EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_scope_id,
                      ::if_nametoindex("lo"));
        }
    }
}

TEST(IpAddressTest, AZoneThatNamesNoInterfaceFailsOnlyWhenUsed) {
    const auto address = IpAddress::Parse("fe80::1%nosuchif0");
    ASSERT_TRUE(address);
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::string error;
    EXPECT_FALSE(address->ToSockaddr(1, &storage, &length, &error));
    EXPECT_EQ(error, "no interface 'nosuchif0' for the zone of fe80::1%nosuchif0");
}

TEST(IpAddressTest, SocketAddressesOfOtherFamiliesOrTooShortAreNone) {
    sockaddr_storage storage{};
    storage.ss_family = AF_UNIX;
    EXPECT_FALSE(IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&storage), sizeof storage));
    storage.ss_family = AF_INET6;
    EXPECT_FALSE(
        IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in)));
}

}  // namespace
