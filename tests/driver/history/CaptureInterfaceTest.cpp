// The interface a series was captured on, as the history keeps it: the one
// holding the Client IP, else the one whose network holds it, for IPv4 and
// IPv6 alike; a link-local address's zone names the interface.
#include <string>

#include <gtest/gtest.h>

#include "../input/FakeInterfaces.h"
#include "SeriesArchiver.h"

namespace {

using drivertest::FakeInterfaceList;

// eth0 and eth1 share a link-local address, as two ends of veth pairs do.
const FakeInterfaceList& Interfaces() {
    static const FakeInterfaceList list({{"lo", "127.0.0.1", 8},
                                         {"lo", "::1", 128},
                                         {"lo", "fe80::5", 64},
                                         {"eth0", "10.0.0.2", 24},
                                         {"eth0", "2001:db8::2", 64},
                                         {"eth0", "fe80::2", 64},
                                         {"eth1", "2001:db8:1::2", 48},
                                         {"eth1", "fe80::2", 64},
                                         {"eth2", "2001:db8::99", 128}});
    return list;
}

struct InterfaceRow {
    const char* name;
    const char* address;
    const char* interface;  // "" for none
};

class CaptureInterfaceTest : public ::testing::TestWithParam<InterfaceRow> {};

TEST_P(CaptureInterfaceTest, HoldsTheAddressOrItsNetwork) {
    EXPECT_EQ(CaptureInterfaceAmong(GetParam().address, Interfaces().List()), GetParam().interface);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, CaptureInterfaceTest,
    ::testing::Values(InterfaceRow{"ipv4Own", "10.0.0.2", "eth0"},
                      InterfaceRow{"ipv4Network", "10.0.0.77", "eth0"},
                      InterfaceRow{"ipv4Loopback", "127.0.0.2", "lo"},
                      InterfaceRow{"ipv4Elsewhere", "192.0.2.1", ""},
                      InterfaceRow{"ipv4Mapped", "::ffff:10.0.0.2", "eth0"},
                      InterfaceRow{"ipv6Loopback", "::1", "lo"},
                      InterfaceRow{"ipv6Own", "2001:db8::2", "eth0"},
                      // Held by eth2 alone, inside eth0's network: the holder wins.
                      InterfaceRow{"ipv6OwnInAnotherNetwork", "2001:db8::99", "eth2"},
                      InterfaceRow{"ipv6Network", "2001:db8::77", "eth0"},
                      InterfaceRow{"ipv6WiderNetwork", "2001:db8:1:ff::1", "eth1"},
                      InterfaceRow{"ipv6Elsewhere", "2001:db8:2::1", ""},
                      InterfaceRow{"linkLocalOnItsZone", "fe80::2%eth1", "eth1"},
                      InterfaceRow{"linkLocalZoneNetwork", "fe80::77%eth1", "eth1"},
                      // lo is interface 1 on Linux, in every namespace.
                      InterfaceRow{"linkLocalZoneNumber", "fe80::5%1", "lo"},
                      InterfaceRow{"linkLocalNoSuchZone", "fe80::2%eth9", ""},
                      InterfaceRow{"notAnAddress", "eth0", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
