// Host names and literals to addresses, and the first of several addresses
// that connects. Only literals and localhost are looked up: no outside DNS.
#include "toolkit/HostResolver.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/Socket.h"

namespace {

using Family = HostResolver::Family;

std::vector<std::string> Texts(const std::vector<IpAddress>& addresses) {
    std::vector<std::string> texts;
    for (const IpAddress& address : addresses)
        texts.push_back(address.Text());
    return texts;
}

struct LiteralRow {
    const char* name;
    const char* text;
    Family family;
    const char* address;  // the one address; "" when refused
    const char* error;
};

class LiteralTest : public ::testing::TestWithParam<LiteralRow> {};

TEST_P(LiteralTest, ALiteralIsItsOwnAddressWhenOfAFamilyWanted) {
    const LiteralRow& row = GetParam();
    std::string error;
    const std::vector<IpAddress> found = HostResolver::Resolve(row.text, row.family, &error);
    if (*row.address == '\0') {
        EXPECT_TRUE(found.empty());
        EXPECT_EQ(error, row.error);
        return;
    }
    EXPECT_EQ(Texts(found), std::vector<std::string>{row.address});
}

INSTANTIATE_TEST_SUITE_P(
    Literals, LiteralTest,
    ::testing::Values(
        LiteralRow{"ipv4", "192.0.2.1", Family::Any, "192.0.2.1", ""},
        LiteralRow{"ipv6", "2001:DB8::1", Family::Any, "2001:db8::1", ""},
        LiteralRow{"ipv6InBrackets", "[2001:db8::1]", Family::Ipv6Only, "2001:db8::1", ""},
        LiteralRow{"linkLocalWithZone", "fe80::1%lo", Family::Any, "fe80::1%lo", ""},
        LiteralRow{"ipv4WhereIpv6Wanted", "192.0.2.1", Family::Ipv6Only, "",
                   "'192.0.2.1' is an IPv4 address, where only IPv6 addresses are used"},
        LiteralRow{"ipv6WhereIpv4Wanted", "2001:db8::1", Family::Ipv4Only, "",
                   "'2001:db8::1' is an IPv6 address, where only IPv4 addresses are used"}),
    [](const auto& info) { return std::string(info.param.name); });

// localhost: what the system's lookup gives (127.0.0.1, and ::1 where
// /etc/hosts names it), each family kept or left out as asked, nothing
// added.
TEST(HostResolverTest, LocalhostGivesTheSystemsAddressesOfTheFamilyAsked) {
    const std::vector<std::string> any = Texts(HostResolver::Resolve("localhost"));
    ASSERT_FALSE(any.empty());
    EXPECT_NE(std::find(any.begin(), any.end(), "127.0.0.1"), any.end());
    for (const std::string& text : any)
        EXPECT_TRUE(text == "127.0.0.1" || text == "::1") << text;
    EXPECT_EQ(std::count(any.begin(), any.end(), "127.0.0.1"), 1) << "each address once";

    EXPECT_EQ(Texts(HostResolver::Resolve("localhost", Family::Ipv4Only)),
              std::vector<std::string>{"127.0.0.1"});
    std::string error;
    const std::vector<std::string> ipv6 =
        Texts(HostResolver::Resolve("localhost", Family::Ipv6Only, &error));
    const bool namesIpv6 = std::find(any.begin(), any.end(), "::1") != any.end();
    if (namesIpv6)
        EXPECT_EQ(ipv6, std::vector<std::string>{"::1"});
    else
        EXPECT_TRUE(ipv6.empty() && !error.empty()) << "no IPv6 address, and a reason";
}

TEST(HostResolverTest, ANameThatCannotBeLookedUpGivesTheTablesText) {
    std::string error;
    EXPECT_TRUE(HostResolver::Resolve("", Family::Any, &error).empty());
    EXPECT_EQ(error, ErrorText(11001));
}

}  // namespace
