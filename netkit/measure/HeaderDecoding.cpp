#include "HeaderDecoding.h"

#include <cstdint>
#include <cstring>

namespace {

inline uint8_t Byte(const char* p, int index) {
    return static_cast<uint8_t>(p[index]);
}

// The field's bytes reinterpreted in host memory order: what copying a
// network-order field into an integer without conversion yields.
inline int Raw16(const char* p, int index) {
    uint16_t value;
    std::memcpy(&value, p + index, sizeof value);
    return value;
}

inline int Raw32(const char* p, int index) {
    int32_t value;
    std::memcpy(&value, p + index, sizeof value);
    return value;
}

inline int Host16(const char* p, int index) {
    return Byte(p, index) * 256 + Byte(p, index + 1);
}

// Dotted decimal without leading zeros, as inet_ntoa writes it, but into the
// record itself: no static buffer, no allocation.
void FormatAddress(const char* p, char* out) {
    char* cursor = out;
    for (int i = 0; i < 4; ++i) {
        unsigned value = Byte(p, i);
        if (value >= 100)
            *cursor++ = static_cast<char>('0' + value / 100);
        if (value >= 10)
            *cursor++ = static_cast<char>('0' + value / 10 % 10);
        *cursor++ = static_cast<char>('0' + value % 10);
        if (i < 3)
            *cursor++ = '.';
    }
    *cursor = '\0';
}

}  // namespace

IpHeaderInfo DecodeIpHeader(const char* datagram) {
    IpHeaderInfo info{};
    const uint8_t b0 = Byte(datagram, 0);
    const uint8_t b1 = Byte(datagram, 1);
    const uint8_t b6 = Byte(datagram, 6);
    info.version = b0 >> 4;
    info.headerLength = b0 & 0x0F;
    info.precedence = b1 >> 5;
    info.lowDelay = (b1 & 0x10) != 0;
    info.highThroughput = (b1 & 0x08) != 0;
    info.highReliability = (b1 & 0x04) != 0;
    info.totalLength = Raw16(datagram, 2);
    info.identification = Raw16(datagram, 4);
    info.reservedFlag = (b6 & 0x80) != 0;
    info.dontFragment = (b6 & 0x40) != 0;
    info.moreFragments = (b6 & 0x20) != 0;
    info.fragmentOffset = (b6 & 0x1F) * 256 + Byte(datagram, 7);
    info.timeToLive = Byte(datagram, 8);
    info.protocol = Byte(datagram, 9);
    info.checksum = Raw16(datagram, 10);
    FormatAddress(datagram + 12, info.sourceAddress);
    FormatAddress(datagram + 16, info.destinationAddress);
    return info;
}

TcpHeaderInfo DecodeTcpHeader(const char* header) {
    TcpHeaderInfo info{};
    const uint8_t b12 = Byte(header, 12);
    const uint8_t b13 = Byte(header, 13);
    info.sourcePort = Host16(header, 0);
    info.destinationPort = Host16(header, 2);
    info.sequenceNumber = Raw32(header, 4);
    info.acknowledgementNumber = Raw32(header, 8);
    info.dataOffset = b12 >> 4;
    info.reserved = (b12 & 0x0F) * 4 + (b13 >> 6);
    info.urgent = (b13 & 0x20) != 0;
    info.acknowledge = (b13 & 0x10) != 0;
    info.push = (b13 & 0x08) != 0;
    info.reset = (b13 & 0x04) != 0;
    info.synchronize = (b13 & 0x02) != 0;
    info.finish = (b13 & 0x01) != 0;
    info.window = Raw16(header, 14);
    info.checksum = Raw16(header, 16);
    info.urgentPointer = Raw16(header, 18);
    return info;
}

UdpHeaderInfo DecodeUdpHeader(const char* header) {
    UdpHeaderInfo info{};
    info.sourcePort = Host16(header, 0);
    info.destinationPort = Host16(header, 2);
    info.length = Raw16(header, 4);
    info.checksum = Raw16(header, 6);
    return info;
}
