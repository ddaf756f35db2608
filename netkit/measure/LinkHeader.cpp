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

// Where the IPv4 header starts in a frame of this link type, or -1 when the
// frame carries something else.
int IpOffset(int linkType, const unsigned char* frame, uint32_t captured) {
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
            return type == kEtherTypeIpv4 ? static_cast<int>(offset) : -1;
        }
        case DLT_LINUX_SLL:
            return captured >= 16 && Be16(frame + 14) == kEtherTypeIpv4 ? 16 : -1;
        case DLT_LINUX_SLL2:
            return captured >= 20 && Be16(frame) == kEtherTypeIpv4 ? 20 : -1;
        case DLT_RAW:
        case DLT_IPV4:
            return 0;
        case DLT_NULL: {
            if (captured < 4)
                return -1;
            uint32_t family;  // host byte order of the capturing machine
            std::memcpy(&family, frame, sizeof family);
            return family == AF_INET ? 4 : -1;
        }
        case DLT_LOOP: {
            if (captured < 4)
                return -1;
            uint32_t family;  // network byte order
            std::memcpy(&family, frame, sizeof family);
            return ntohl(family) == AF_INET ? 4 : -1;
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
    const int offset = IpOffset(linkType, frame, captured);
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
