// Finding the IPv4 or IPv6 datagram in a captured frame, for every link type
// the capture accepts, including the frames links pad and the datagrams whose
// total-length field is zero.
#include "measure/LinkHeader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/dlt.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// An IPv4 datagram of `size` bytes whose total-length field says `field`.
Bytes Datagram(uint32_t size, uint32_t field, unsigned char version = 4) {
    Bytes bytes(size, 0xAB);
    if (size >= 20) {
        bytes[0] = static_cast<unsigned char>(version << 4 | 5);
        bytes[2] = static_cast<unsigned char>(field >> 8);
        bytes[3] = static_cast<unsigned char>(field);
    }
    return bytes;
}

Bytes Datagram(uint32_t size) {
    return Datagram(size, size);
}

Bytes Concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

Bytes Ethernet(std::initializer_list<uint16_t> types, const Bytes& payload) {
    Bytes header(12, 0x02);
    bool first = true;
    for (uint16_t type : types) {
        if (!first) {
            header.push_back(0x00);  // tag control: priority and VLAN id
            header.push_back(0x05);
        }
        header.push_back(static_cast<unsigned char>(type >> 8));
        header.push_back(static_cast<unsigned char>(type));
        first = false;
    }
    return Concat(header, payload);
}

// Ethernet's shortest frame without its checksum is 60 bytes: shorter
// datagrams reach the capture with trailing zeros.
Bytes Padded(Bytes frame) {
    if (frame.size() < 60) {
        frame.resize(60, 0);
    }
    return frame;
}

Bytes Family(uint32_t family, bool networkOrder, const Bytes& payload) {
    const uint32_t value = networkOrder ? htonl(family) : family;
    Bytes header(4);
    std::memcpy(header.data(), &value, 4);
    return Concat(header, payload);
}

Bytes LinuxCooked(uint16_t protocol, const Bytes& payload) {
    Bytes header(16, 0);
    header[14] = static_cast<unsigned char>(protocol >> 8);
    header[15] = static_cast<unsigned char>(protocol);
    return Concat(header, payload);
}

Bytes LinuxCookedV2(uint16_t protocol, const Bytes& payload) {
    Bytes header(20, 0);
    header[0] = static_cast<unsigned char>(protocol >> 8);
    header[1] = static_cast<unsigned char>(protocol);
    return Concat(header, payload);
}

struct FrameCase {
    const char* name;
    int linkType;
    Bytes frame;
    uint32_t wireLength;  // 0: as captured
    int offset;           // -1: no IPv4 datagram found
    uint32_t length;      // the datagram's size handed on
};

class LinkFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(LinkFrames, DatagramFoundWithItsSize) {
    const FrameCase& c = GetParam();
    const auto captured = static_cast<uint32_t>(c.frame.size());
    const uint32_t wire = c.wireLength == 0 ? captured : c.wireLength;
    LinkDatagram datagram{};
    const bool found = FindIpv4Datagram(c.linkType, c.frame.data(), captured, wire, &datagram);
    ASSERT_EQ(found, c.offset >= 0);
    if (!found) {
        return;
    }
    EXPECT_EQ(datagram.data - c.frame.data(), c.offset);
    EXPECT_EQ(datagram.captured, captured - static_cast<uint32_t>(c.offset));
    EXPECT_EQ(datagram.length, c.length);
}

const FrameCase kFrameRows[] = {
    {"Ethernet", DLT_EN10MB, Ethernet({0x0800}, Datagram(100)), 0, 14, 100},
    {"EthernetPaddedUdpWithoutPayload", DLT_EN10MB, Padded(Ethernet({0x0800}, Datagram(28))), 0, 14,
     28},
    {"EthernetPaddedTcpAcknowledgement", DLT_EN10MB, Padded(Ethernet({0x0800}, Datagram(40))), 0,
     14, 40},
    {"EthernetShortestUnpadded", DLT_EN10MB, Ethernet({0x0800}, Datagram(46)), 0, 14, 46},
    {"EthernetPaddedVlanTagged", DLT_EN10MB, Padded(Ethernet({0x8100, 0x0800}, Datagram(29))), 0,
     18, 29},
    {"EthernetZeroTotalLengthTakesTheWireSize", DLT_EN10MB, Ethernet({0x0800}, Datagram(114, 0)),
     64014, 14, 64000},
    {"EthernetTotalLengthBeyondTheWireSize", DLT_EN10MB, Ethernet({0x0800}, Datagram(100, 1500)), 0,
     14, 100},
    {"EthernetOneTag", DLT_EN10MB, Ethernet({0x8100, 0x0800}, Datagram(60)), 0, 18, 60},
    {"EthernetTwoTags", DLT_EN10MB, Ethernet({0x88A8, 0x8100, 0x0800}, Datagram(60)), 0, 22, 60},
    {"EthernetTagCutShort", DLT_EN10MB, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0x00, 0}, 0,
     -1, 0},
    {"EthernetArp", DLT_EN10MB, Padded(Ethernet({0x0806}, Bytes(28, 0))), 0, -1, 0},
    {"EthernetIpv6", DLT_EN10MB, Ethernet({0x86DD}, Datagram(60, 60, 6)), 0, -1, 0},
    {"EthernetIpv4TypeButVersion6", DLT_EN10MB, Ethernet({0x0800}, Datagram(60, 60, 6)), 0, -1, 0},
    {"EthernetHeaderOnly", DLT_EN10MB, Ethernet({0x0800}, Bytes{}), 0, -1, 0},
    {"LinuxCooked", DLT_LINUX_SLL, LinuxCooked(0x0800, Datagram(80)), 0, 16, 80},
    {"LinuxCookedOtherProtocol", DLT_LINUX_SLL, LinuxCooked(0x0806, Datagram(80)), 0, -1, 0},
    {"LinuxCookedV2", DLT_LINUX_SLL2, LinuxCookedV2(0x0800, Datagram(80)), 0, 20, 80},
    {"RawIp", DLT_RAW, Datagram(1400), 0, 0, 1400},
    {"RawIpZeroTotalLength", DLT_RAW, Datagram(128, 0), 60000, 0, 60000},
    {"RawIpv6", DLT_RAW, Datagram(100, 100, 6), 0, -1, 0},
    {"Ipv4LinkType", DLT_IPV4, Datagram(64), 0, 0, 64},
    {"NullHostOrder", DLT_NULL, Family(AF_INET, false, Datagram(64)), 0, 4, 64},
    {"NullOtherFamily", DLT_NULL, Family(AF_INET6, false, Datagram(64)), 0, -1, 0},
    {"LoopNetworkOrder", DLT_LOOP, Family(AF_INET, true, Datagram(64)), 0, 4, 64},
    {"UnsupportedLinkType", DLT_IEEE802_11, Ethernet({0x0800}, Datagram(64)), 0, -1, 0},
};

INSTANTIATE_TEST_SUITE_P(Frames, LinkFrames, ::testing::ValuesIn(kFrameRows),
                         [](const ::testing::TestParamInfo<FrameCase>& info) {
                             return std::string(info.param.name);
                         });

// An IPv6 datagram of `size` bytes whose payload length field says `field`.
Bytes Datagram6(uint32_t size, uint32_t field) {
    Bytes bytes(size, 0xAB);
    if (size >= 6) {
        bytes[0] = 0x60;
        bytes[4] = static_cast<unsigned char>(field >> 8);
        bytes[5] = static_cast<unsigned char>(field);
    }
    return bytes;
}

Bytes Datagram6(uint32_t size) {
    return Datagram6(size, size - 40);
}

class Ipv6LinkFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Ipv6LinkFrames, DatagramFoundWithItsSize) {
    const FrameCase& c = GetParam();
    const auto captured = static_cast<uint32_t>(c.frame.size());
    const uint32_t wire = c.wireLength == 0 ? captured : c.wireLength;
    LinkDatagram datagram{};
    const bool found = FindIpv6Datagram(c.linkType, c.frame.data(), captured, wire, &datagram);
    ASSERT_EQ(found, c.offset >= 0);
    if (!found) {
        return;
    }
    EXPECT_EQ(datagram.data - c.frame.data(), c.offset);
    EXPECT_EQ(datagram.captured, captured - static_cast<uint32_t>(c.offset));
    EXPECT_EQ(datagram.length, c.length);
}

const FrameCase kIpv6FrameRows[] = {
    {"Ethernet", DLT_EN10MB, Ethernet({0x86DD}, Datagram6(100)), 0, 14, 100},
    {"EthernetPadded", DLT_EN10MB, Padded(Ethernet({0x86DD}, Datagram6(44))), 0, 14, 44},
    // A payload length of 0 says nothing: Ipv6Datagram sizes it.
    {"EthernetPaddedWithoutPayload", DLT_EN10MB, Padded(Ethernet({0x86DD}, Datagram6(40))), 0, 14,
     46},
    {"EthernetTwoTags", DLT_EN10MB, Ethernet({0x88A8, 0x8100, 0x86DD}, Datagram6(60)), 0, 22, 60},
    {"EthernetZeroPayloadLengthTakesTheWireSize", DLT_EN10MB, Ethernet({0x86DD}, Datagram6(114, 0)),
     90014, 14, 90000},
    {"EthernetPayloadLengthBeyondTheWireSize", DLT_EN10MB, Ethernet({0x86DD}, Datagram6(100, 1460)),
     0, 14, 100},
    {"EthernetIpv4", DLT_EN10MB, Ethernet({0x0800}, Datagram(60)), 0, -1, 0},
    {"EthernetIpv6TypeButVersion4", DLT_EN10MB, Ethernet({0x86DD}, Datagram(60)), 0, -1, 0},
    {"LinuxCooked", DLT_LINUX_SLL, LinuxCooked(0x86DD, Datagram6(80)), 0, 16, 80},
    {"LinuxCookedV2", DLT_LINUX_SLL2, LinuxCookedV2(0x86DD, Datagram6(80)), 0, 20, 80},
    {"RawIp", DLT_RAW, Datagram6(1400), 0, 0, 1400},
    {"RawIpv4", DLT_RAW, Datagram(100), 0, -1, 0},
    {"Ipv4LinkType", DLT_IPV4, Datagram6(64), 0, -1, 0},
    {"Ipv6LinkType", DLT_IPV6, Datagram6(64), 0, 0, 64},
    {"NullLinux", DLT_NULL, Family(AF_INET6, false, Datagram6(64)), 0, 4, 64},
    {"NullFreeBsd", DLT_NULL, Family(28, false, Datagram6(64)), 0, 4, 64},
    {"NullIpv4", DLT_NULL, Family(AF_INET, false, Datagram6(64)), 0, -1, 0},
    {"LoopMacOs", DLT_LOOP, Family(30, true, Datagram6(64)), 0, 4, 64},
};

INSTANTIATE_TEST_SUITE_P(Frames, Ipv6LinkFrames, ::testing::ValuesIn(kIpv6FrameRows),
                         [](const ::testing::TestParamInfo<FrameCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(LinkTypes, SupportedOnesOnly) {
    for (int type :
         {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW, DLT_IPV4, DLT_NULL, DLT_LOOP}) {
        EXPECT_TRUE(IsSupportedLinkType(type)) << type;
    }
    EXPECT_FALSE(IsSupportedLinkType(DLT_IEEE802_11));
    EXPECT_FALSE(IsSupportedLinkType(DLT_PPP));
}

}  // namespace
