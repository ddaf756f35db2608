// The node's addresses a series tries, in order: an address as typed, or a
// host name's addresses of the family asked for that the Client IP can
// reach. Names come from /etc/hosts only ("localhost"), never from DNS.
#include "SeriesEndpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using Family = IpAddress::Family;

struct AddressesRow {
    const char* name;
    const char* node;
    std::optional<Family> family;
    const char* client;
    // Every address given must be one of these; empty: a single empty text.
    std::vector<std::string> allowed;
};

void PrintTo(const AddressesRow& row, std::ostream* out) {
    *out << row.name;
}

class NodeAddressesTest : public ::testing::TestWithParam<AddressesRow> {};

TEST_P(NodeAddressesTest, AreTheNodesAddressesTheClientCanReach) {
    const AddressesRow& row = GetParam();
    const std::vector<std::string> addresses =
        SeriesEndpoints::NodeAddresses(row.node, row.family, row.client);
    ASSERT_FALSE(addresses.empty());
    if (row.allowed.empty()) {
        EXPECT_EQ(addresses, std::vector<std::string>{""});
        return;
    }
    for (const std::string& address : addresses) {
        EXPECT_NE(std::find(row.allowed.begin(), row.allowed.end(), address), row.allowed.end())
            << address;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, NodeAddressesTest,
    ::testing::Values(
        AddressesRow{"ipv4Literal", "198.18.0.1", std::nullopt, "198.18.0.2", {"198.18.0.1"}},
        // Taken as typed, as the socket layer takes it.
        AddressesRow{
            "ipv4LeadingZero", "198.18.0.010", std::nullopt, "198.18.0.2", {"198.18.0.010"}},
        AddressesRow{"ipv6Literal", "2001:db8::1", std::nullopt, "2001:db8::2", {"2001:db8::1"}},
        AddressesRow{"ipv6LinkLocal", "fe80::1%lo", Family::V6, "fe80::2%lo", {"fe80::1%lo"}},
        AddressesRow{
            "nameInTheClientsFamily", "localhost", std::nullopt, "127.0.0.1", {"127.0.0.1"}},
        AddressesRow{
            "nameAskedInTheClientsFamily", "localhost", Family::V4, "127.0.0.1", {"127.0.0.1"}},
        // Asked for IPv6 from an IPv4 Client IP, or the other way round:
        // nothing the connection could reach.
        AddressesRow{"nameAskedInTheOtherFamily", "localhost", Family::V6, "127.0.0.1", {}},
        AddressesRow{"nameFromAnIpv6Client", "localhost", Family::V4, "::1", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
