// This machine's addresses as the Client IP takes them, from a made-up
// interface list: IPv4 first, then IPv6, a link-local one with its zone;
// whether an address is one of them; the Net page's list.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeInterfaces.h"
#include "MachineAddresses.h"
#include "toolkit/IpAddress.h"

namespace {

using drivertest::FakeInterfaceList;

const FakeInterfaceList& Interfaces() {
    static const FakeInterfaceList list({{"lo", "127.0.0.1", 8},
                                         {"lo", "::1", 128},
                                         {"eth0", "10.0.0.2", 24},
                                         {"eth0", "2001:DB8::2", 64},
                                         {"eth0", "fe80::2", 64},
                                         {"eth0", "10.0.0.2", 24},  // a second label
                                         {"eth1", "192.0.2.5", 24, false},
                                         {"eth1", "2001:db8:1::5", 64, false}});
    return list;
}

TEST(MachineAddressesTest, ListsIpv4ThenIpv6OnceEachOfInterfacesThatAreUp) {
    EXPECT_EQ(
        MachineAddressesOf(Interfaces().List()),
        (std::vector<std::string>{"127.0.0.1", "10.0.0.2", "::1", "2001:db8::2", "fe80::2%eth0"}));
}

TEST(MachineAddressesTest, EveryAddressOfThisMachineReadsAsAnAddress) {
    for (const std::string& address : MachineAddresses()) {
        const std::optional<IpAddress> parsed = IpAddress::Parse(address);
        ASSERT_TRUE(parsed.has_value()) << address;
        EXPECT_EQ(parsed->Text(), address);
        EXPECT_TRUE(ListsAddress(MachineAddresses(), address)) << address;
    }
}

struct ListsRow {
    const char* name;
    const char* address;
    bool listed;
};

class ListsAddressTest : public ::testing::TestWithParam<ListsRow> {};

TEST_P(ListsAddressTest, MatchesTheAddressAndTheInterfaceOfItsZone) {
    const std::vector<std::string> machine{"127.0.0.1", "10.0.0.2", "2001:db8::2", "fe80::2%lo"};
    EXPECT_EQ(ListsAddress(machine, GetParam().address), GetParam().listed);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ListsAddressTest,
    ::testing::Values(ListsRow{"ipv4", "10.0.0.2", true}, ListsRow{"ipv4Other", "10.0.0.3", false},
                      ListsRow{"ipv6", "2001:db8::2", true},
                      ListsRow{"ipv6WrittenLong", "2001:DB8:0:0:0:0:0:2", true},
                      ListsRow{"ipv6Other", "2001:db8::3", false},
                      ListsRow{"zoneByName", "fe80::2%lo", true},
                      // lo is interface 1 on Linux, in every namespace.
                      ListsRow{"zoneByNumber", "fe80::2%1", true},
                      ListsRow{"otherInterface", "fe80::2%eth9", false},
                      ListsRow{"notAnAddress", "eth0", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChoicesRow {
    const char* name;
    std::vector<std::string> ipv4;
    std::vector<std::string> machine;
    std::vector<std::string> choices;
};

class ClientAddressChoicesTest : public ::testing::TestWithParam<ChoicesRow> {};

TEST_P(ClientAddressChoicesTest, KeepTheIpv4ListFirstAndLoopbackOnlyAlone) {
    EXPECT_EQ(ClientAddressChoices(GetParam().ipv4, GetParam().machine), GetParam().choices);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ClientAddressChoicesTest,
    ::testing::Values(
        ChoicesRow{"dualStack",
                   {"10.0.0.2", "192.0.2.5"},
                   {"127.0.0.1", "10.0.0.2", "192.0.2.5", "::1", "fe80::2%eth0", "2001:db8::2"},
                   {"10.0.0.2", "192.0.2.5", "2001:db8::2", "fe80::2%eth0"}},
        ChoicesRow{"ipv4Only", {"10.0.0.2"}, {"127.0.0.1", "10.0.0.2", "::1"}, {"10.0.0.2"}},
        // The IPv4 list falls back to loopback; IPv6 has an address of its own.
        ChoicesRow{"ipv6Only",
                   {"127.0.0.1"},
                   {"127.0.0.1", "::1", "2001:db8::2"},
                   {"127.0.0.1", "2001:db8::2"}},
        ChoicesRow{"loopbackOnly", {"127.0.0.1"}, {"127.0.0.1", "::1"}, {"127.0.0.1", "::1"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
