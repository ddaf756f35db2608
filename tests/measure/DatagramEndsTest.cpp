// Which way a captured datagram went between the capture's address and a
// peer's, for either family, and where a plain UDP payload starts.
#include "measure/DatagramEnds.h"

#include <gtest/gtest.h>

#include <string>

#include "Datagrams.h"

namespace {

using measuretest::DatagramSpec;
using measuretest::MakeDatagram;
using Way = DatagramEnds::Way;

struct EndsRow {
    const char* name;
    const char* local;
    const char* peer;
    DatagramSpec datagram;
    Way way;
    bool fromLocal;
    int udpPayloadAt;
};

const EndsRow kRows[] = {
    {"Ipv4Leaving",
     "198.18.0.2",
     "198.18.0.1",
     {"198.18.0.2", "198.18.0.1", 1, 2, 100, 17},
     Way::Leaving,
     true,
     28},
    {"Ipv4Arriving",
     "198.18.0.2",
     "198.18.0.1",
     {"198.18.0.1", "198.18.0.2", 1, 2, 100, 6},
     Way::Arriving,
     false,
     -1},
    {"Ipv4OtherPeer",
     "198.18.0.2",
     "198.18.0.1",
     {"198.18.0.2", "198.18.0.9", 1, 2, 100, 17},
     Way::None,
     true,
     28},
    {"Ipv6Leaving",
     "2001:db8::2",
     "2001:db8::1",
     {"2001:db8::2", "2001:db8::1", 1, 2, 100, 17},
     Way::Leaving,
     true,
     48},
    {"Ipv6Arriving",
     "2001:db8::2",
     "2001:db8::1",
     {"2001:db8::1", "2001:db8::2", 1, 2, 100, 17},
     Way::Arriving,
     false,
     48},
    // All 128 bits count: the same low bits under another prefix.
    {"Ipv6OtherPrefix",
     "2001:db8::2",
     "2001:db8::1",
     {"2001:db9::1", "2001:db8::2", 1, 2, 100, 17},
     Way::None,
     false,
     48},
    // A UDP payload behind extension headers is no plain one.
    {"Ipv6BehindExtensionHeaders",
     "2001:db8::2",
     "2001:db8::1",
     {"2001:db8::2", "2001:db8::1", 1, 2, 100, 17, 0, 8},
     Way::Leaving,
     true,
     -1},
    // Zones are not carried; mapped addresses are IPv4.
    {"ZoneIgnored",
     "fe80::2%lo",
     "fe80::1%lo",
     {"fe80::2", "fe80::1", 1, 2, 100, 17},
     Way::Leaving,
     true,
     48},
    {"MappedIsIpv4",
     "::ffff:198.18.0.2",
     "198.18.0.1",
     {"198.18.0.1", "198.18.0.2", 1, 2, 100, 17},
     Way::Arriving,
     false,
     28},
    // Ends of one family match nothing of the other.
    {"Ipv4DatagramIpv6Ends",
     "2001:db8::2",
     "2001:db8::1",
     {"198.18.0.2", "198.18.0.1", 1, 2, 100, 17},
     Way::None,
     false,
     28},
    {"MixedEndsMatchNothing",
     "198.18.0.2",
     "2001:db8::1",
     {"2001:db8::1", "198.18.0.2", 1, 2, 100, 17},
     Way::None,
     false,
     48},
};

class DatagramEndsTable : public ::testing::TestWithParam<EndsRow> {};

TEST_P(DatagramEndsTable, WayAndPayload) {
    const EndsRow& row = GetParam();
    const DatagramEnds ends(*IpAddress::Parse(row.local), *IpAddress::Parse(row.peer));
    DatagramSpec spec = row.datagram;
    if (std::string(row.name) == "MixedEndsMatchNothing")
        spec.destination = "2001:db8::2";  // an IPv6 datagram between IPv6 hosts
    const auto bytes = MakeDatagram(spec);
    EXPECT_EQ(ends.Of(bytes.data(), spec.length), row.way);
    EXPECT_EQ(ends.FromLocal(bytes.data(), spec.length), row.fromLocal);
    EXPECT_EQ(DatagramEnds::PlainUdpPayloadOffset(bytes.data(), spec.length), row.udpPayloadAt);
    // Too short to hold the header: nothing is read, nothing matches.
    EXPECT_EQ(ends.Of(bytes.data(), measuretest::IsIpv6(spec) ? 39 : 19), Way::None);
}

INSTANTIATE_TEST_SUITE_P(Datagrams, DatagramEndsTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DatagramEnds, DefaultMatchesNothing) {
    const auto bytes = MakeDatagram({"198.18.0.2", "198.18.0.1", 1, 2, 100, 17});
    EXPECT_EQ(DatagramEnds().Of(bytes.data(), 100), Way::None);
    EXPECT_FALSE(DatagramEnds().FromLocal(bytes.data(), 100));
}

}  // namespace
