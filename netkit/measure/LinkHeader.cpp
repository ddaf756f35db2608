#include "LinkHeader.h"

#include <arpa/inet.h>
#include <pcap/dlt.h>
#include <sys/socket.h>

#include <cstring>

namespace {

inline unsigned Be16(const unsigned char* p) {
    return p[0] * 256u + p[1];
}

constexpr unsigned kEtherTypeIpv4 = 0x0800;
constexpr unsigned kEtherTypeIpv6 = 0x86DD;

// The address family values that DLT_NULL and DLT_LOOP headers carry for
// IPv6: Linux's, then those of the BSDs and macOS, which captures from
// them hold.
bool IsIpv6Family(uint32_t family) {
    return family == AF_INET6 || family == 24 || family == 28 || family == 30;
}

// Where the header of an IP datagram of `version` (4 or 6) starts in a
// frame of this link type, or -1 when the frame carries something else.
int IpOffset(int linkType, const unsigned char* frame, uint32_t captured, int version) {
    const unsigned etherType = version == 4 ? kEtherTypeIpv4 : kEtherTypeIpv6;
    switch (linkType) {
        case DLT_EN10MB: {
            if (captured < 14)
                return -1;
            unsigned type = Be16(frame + 12);
            uint32_t offset = 14;
            // 802.1Q, 802.1ad and the older QinQ tag: 4 bytes each.
            while ((type == 0x8100 || type == 0x88A8 || type == 0x9100) && captured >= offset + 4) {
                type = Be16(frame + offset + 2);
                offset += 4;
            }
            return type == etherType ? static_cast<int>(offset) : -1;
        }
        case DLT_LINUX_SLL:
            return captured >= 16 && Be16(frame + 14) == etherType ? 16 : -1;
        case DLT_LINUX_SLL2:
            return captured >= 20 && Be16(frame) == etherType ? 20 : -1;
        case DLT_RAW:
            return 0;
        case DLT_IPV4:
            return version == 4 ? 0 : -1;
        case DLT_IPV6:
            return version == 6 ? 0 : -1;
        case DLT_NULL: {
            if (captured < 4)
                return -1;
            uint32_t family;  // host byte order of the capturing machine
            std::memcpy(&family, frame, sizeof family);
            return (version == 4 ? family == AF_INET : IsIpv6Family(family)) ? 4 : -1;
        }
        case DLT_LOOP: {
            if (captured < 4)
                return -1;
            uint32_t family;  // network byte order
            std::memcpy(&family, frame, sizeof family);
            family = ntohl(family);
            return (version == 4 ? family == AF_INET : IsIpv6Family(family)) ? 4 : -1;
        }
        default:
            return -1;
    }
}

}  // namespace

bool IsSupportedLinkType(int linkType) {
    switch (linkType) {
        case DLT_EN10MB:
        case DLT_LINUX_SLL:
        case DLT_LINUX_SLL2:
        case DLT_RAW:
        case DLT_IPV4:
        case DLT_NULL:
        case DLT_LOOP:
            return true;
        default:
            return false;
    }
}

bool FindIpv4Datagram(int linkType, const unsigned char* frame, uint32_t captured,
                      uint32_t wireLength, LinkDatagram* datagram) {
    const int offset = IpOffset(linkType, frame, captured, 4);
    if (offset < 0 || captured <= static_cast<uint32_t>(offset))
        return false;
    const unsigned char* ip = frame + offset;
    if ((ip[0] >> 4) != 4 || wireLength <= static_cast<uint32_t>(offset))
        return false;

    // The whole size as it crossed the interface, not the total-length field
    // (zero for very large offloaded packets). Only where the field is
    // smaller does it win: then the frame carries link padding (Ethernet's
    // 60-byte minimum) that is no part of the datagram.
    const uint32_t inFrame = captured - offset;
    uint32_t length = wireLength - offset;
    if (inFrame >= 4) {
        const uint32_t totalLength = Be16(ip + 2);
        if (totalLength >= 20 && totalLength < length)
            length = totalLength;
    }
    *datagram = {ip, inFrame, length};
    return true;
}

bool FindIpv6Datagram(int linkType, const unsigned char* frame, uint32_t captured,
                      uint32_t wireLength, LinkDatagram* datagram) {
    const int offset = IpOffset(linkType, frame, captured, 6);
    if (offset < 0 || captured <= static_cast<uint32_t>(offset))
        return false;
    const unsigned char* ip = frame + offset;
    if ((ip[0] >> 4) != 6 || wireLength <= static_cast<uint32_t>(offset))
        return false;

    // As for IPv4: the size that crossed the interface, less link padding
    // where the header says the datagram is shorter. A payload length of 0
    // (a jumbogram, or BIG TCP's merged datagrams) says nothing.
    const uint32_t inFrame = captured - offset;
    uint32_t length = wireLength - offset;
    if (inFrame >= 6) {
        const uint32_t payloadLength = Be16(ip + 4);
        if (payloadLength != 0 && 40 + payloadLength < length)
            length = 40 + payloadLength;
    }
    *datagram = {ip, inFrame, length};
    return true;
}
