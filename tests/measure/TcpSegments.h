// Internal to tests/measure. TCP segments as the capture hands them on: an
// IPv4 header, a TCP header with its options, and the datagram's whole
// length (the snapshot keeps its first CPacket::kSnapshotBytes bytes).
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Datagrams.h"

namespace measuretest {

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpPush = 0x08;
constexpr uint8_t kTcpAck = 0x10;

struct CapturedSegment {
    Snapshot bytes{};
    int length = 0;  // IP bytes on the wire
};

struct SegmentSpec {
    std::string source = "198.18.0.2";
    std::string destination = "198.18.0.1";
    uint16_t sourcePort = 41000;
    uint16_t destinationPort = 20000;
    uint8_t flags = kTcpAck | kTcpPush;
    int payload = 1448;
    // The timestamp option (kind 8): behind two NOPs, as Linux puts it on
    // every segment but the SYN; on a SYN after MSS and SACK-permitted.
    bool timestamps = true;
    uint32_t value = 0;  // TSval
    uint32_t echo = 0;   // TSecr
    // A SYN's MSS option; 0 leaves it out.
    uint16_t mss = 1460;
    // IPv4 options (NOPs, a multiple of 4 up to 40) ahead of the TCP header.
    int ipOptionBytes = 0;
    // IPv6 (addresses of that family): a destination options header.
    int ipv6ExtensionBytes = 0;
    // The IPv4 header's flags and fragment offset (bytes 6 and 7): 0x2000 is
    // "more fragments", the low 13 bits the offset in 8-byte units.
    uint16_t fragment = 0;
};

inline void Store32(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
}

inline CapturedSegment MakeSegment(const SegmentSpec& spec) {
    const bool syn = (spec.flags & kTcpSyn) != 0;
    unsigned char options[20] = {};
    int optionBytes = 0;
    auto put = [&](std::initializer_list<unsigned char> bytes) {
        for (unsigned char b : bytes)
            options[optionBytes++] = b;
    };
    if (syn) {
        if (spec.mss != 0)
            put({2, 4, static_cast<unsigned char>(spec.mss >> 8),
                 static_cast<unsigned char>(spec.mss)});
        else
            put({1, 1, 1, 1});
        put({4, 2});  // SACK permitted
        if (spec.timestamps) {
            put({8, 10});
            Store32(options + optionBytes, spec.value);
            Store32(options + optionBytes + 4, spec.echo);
            optionBytes += 8;
            put({1, 3, 3, 7});  // NOP, window scale 7
        } else {
            put({1, 1, 1, 3, 3, 7});
        }
    } else if (spec.timestamps) {
        put({1, 1, 8, 10});
        Store32(options + optionBytes, spec.value);
        Store32(options + optionBytes + 4, spec.echo);
        optionBytes += 8;
    }
    const int tcpHeader = 20 + optionBytes;
    DatagramSpec datagram;
    datagram.source = spec.source;
    datagram.destination = spec.destination;
    datagram.sourcePort = spec.sourcePort;
    datagram.destinationPort = spec.destinationPort;
    datagram.ipv6ExtensionBytes = spec.ipv6ExtensionBytes;
    const int ip = IpHeaderBytes(datagram);
    datagram.length = ip + tcpHeader + spec.payload;
    CapturedSegment segment{MakeDatagram(datagram), datagram.length};
    auto* b = reinterpret_cast<unsigned char*>(segment.bytes.data());
    b[ip + 12] = static_cast<unsigned char>((tcpHeader / 4) << 4);
    b[ip + 13] = spec.flags;
    for (int i = 0; i < optionBytes && ip + 20 + i < CPacket::kIpv6SnapshotBytes; ++i)
        b[ip + 20 + i] = options[i];
    if (IsIpv6(datagram))
        return segment;
    const int ipOptions = spec.ipOptionBytes;
    if (ipOptions > 0) {
        std::memmove(b + 20 + ipOptions, b + 20, CPacket::kSnapshotBytes - 20 - ipOptions);
        std::memset(b + 20, 1, static_cast<size_t>(ipOptions));
        b[0] = static_cast<unsigned char>(0x40 | (20 + ipOptions) / 4);
        segment.length += ipOptions;
        b[2] = static_cast<unsigned char>(segment.length >> 8);
        b[3] = static_cast<unsigned char>(segment.length);
    }
    b[6] = static_cast<unsigned char>(spec.fragment >> 8);
    b[7] = static_cast<unsigned char>(spec.fragment);
    return segment;
}

// A datagram as tcpdump -x prints it (hex, spaces ignored), cut to the
// snapshot; its length is the IPv4 header's total length.
inline CapturedSegment FromHex(const std::string& hex) {
    CapturedSegment segment;
    std::string digits;
    for (char c : hex)
        if (c != ' ' && c != '\n')
            digits += c;
    auto* b = reinterpret_cast<unsigned char*>(segment.bytes.data());
    for (size_t i = 0; i + 1 < digits.size() && i / 2 < segment.bytes.size(); i += 2)
        b[i / 2] =
            static_cast<unsigned char>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16));
    segment.length = b[2] << 8 | b[3];
    return segment;
}

}  // namespace measuretest
