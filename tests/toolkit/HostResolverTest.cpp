// Host names and literals to addresses, and the first of several addresses
// that connects. Only literals and localhost are looked up: no outside DNS.
#include "toolkit/HostResolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "toolkit/CClient.h"
#include "toolkit/CServer.h"
#include "toolkit/Socket.h"
#include "toolkit/SocketAddress.h"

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

// A port free on both families, with nothing listening.
uint16_t FreeDualPort() {
    Socket probe(::socket(AF_INET6, SOCK_STREAM, 0));
    if (!probe.Bind("", 0))
        return 0;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(probe.handle, reinterpret_cast<sockaddr*>(&local), &length);
    return PeerPort(local);
}

std::vector<IpAddress> Addresses(std::initializer_list<const char*> texts) {
    std::vector<IpAddress> addresses;
    for (const char* text : texts)
        addresses.push_back(*IpAddress::Parse(text));
    return addresses;
}

class ConnectFirstTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port = FreeDualPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override { server.Stop(); }

    uint16_t port = 0;
    CServer server;
    CClient client;
};

// The addresses are tried in their order: one that refuses is passed over
// for the next, which connects.
TEST_F(ConnectFirstTest, PassesOverAnAddressThatRefusesForTheNextThatConnects) {
    ASSERT_TRUE(server.Start(1, port, "127.0.0.1"));
    const auto connected =
        HostResolver::ConnectFirst(client, Addresses({"::1", "127.0.0.1"}), port);
    ASSERT_TRUE(connected.has_value()) << client.GetError();
    EXPECT_EQ(connected->Text(), "127.0.0.1");
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(client.GetConnectTimeout(), 10000) << "the client's own timeout is kept";
}

// When both families would answer, the first address wins, unless a local
// address of the other family leaves it out.
TEST_F(ConnectFirstTest, TakesTheFirstThatAnswersOfTheLocalAddresssFamily) {
    ASSERT_TRUE(server.Start(2, port));
    auto connected = HostResolver::ConnectFirst(client, Addresses({"::1", "127.0.0.1"}), port);
    ASSERT_TRUE(connected.has_value()) << client.GetError();
    EXPECT_EQ(connected->Text(), "::1");
    client.Stop();
    connected =
        HostResolver::ConnectFirst(client, Addresses({"::1", "127.0.0.1"}), port, "127.0.0.1");
    ASSERT_TRUE(connected.has_value()) << client.GetError();
    EXPECT_EQ(connected->Text(), "127.0.0.1");
}

TEST_F(ConnectFirstTest, NoneConnectingLeavesTheLastAttemptsError) {
    EXPECT_FALSE(HostResolver::ConnectFirst(client, Addresses({"::1", "127.0.0.1"}), port));
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.GetError(), ErrorText(10061));
}

}  // namespace
