// Internal to tests/measure. Builds the snapshot that the capture hands on:
// an IPv4 header without options, or an IPv6 one (when the addresses are
// IPv6) with an optional destination options header, and the first bytes of
// a transport header.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "measure/CPacket.h"

namespace measuretest {

// Room for either family's snapshot; an IPv4 datagram uses the first
// CPacket::kSnapshotBytes.
using Snapshot = std::array<char, CPacket::kIpv6SnapshotBytes>;

struct DatagramSpec {
    std::string source = "198.18.0.2";
    std::string destination = "198.18.0.1";
    uint16_t sourcePort = 40000;
    uint16_t destinationPort = 20000;
    int length = 1000;
    uint8_t protocol = 6;
    // Bits of the TCP header's reserved field (6 bits, 0..63).
    unsigned reserved = 0;
    // IPv6: a destination options header of this many bytes (a multiple of
    // 8; 0 for none) ahead of the transport header.
    int ipv6ExtensionBytes = 0;
};

inline bool IsIpv6(const DatagramSpec& spec) {
    return spec.source.find(':') != std::string::npos;
}

// Where the transport header starts.
inline int IpHeaderBytes(const DatagramSpec& spec) {
    return IsIpv6(spec) ? 40 + spec.ipv6ExtensionBytes : 20;
}

inline Snapshot MakeIpv6Datagram(const DatagramSpec& spec) {
    Snapshot bytes{};
    auto* b = reinterpret_cast<unsigned char*>(bytes.data());
    const int payload = spec.length - 40;
    b[0] = 0x60;
    b[4] = static_cast<unsigned char>(payload >> 8);
    b[5] = static_cast<unsigned char>(payload);
    b[7] = 64;
    inet_pton(AF_INET6, spec.source.c_str(), b + 8);
    inet_pton(AF_INET6, spec.destination.c_str(), b + 24);
    int at = 40;
    if (spec.ipv6ExtensionBytes > 0) {
        b[6] = 60;  // destination options
        b[at] = spec.protocol;
        b[at + 1] = static_cast<unsigned char>(spec.ipv6ExtensionBytes / 8 - 1);
        b[at + 2] = 1;  // PadN over the rest
        b[at + 3] = static_cast<unsigned char>(spec.ipv6ExtensionBytes - 4);
        at += spec.ipv6ExtensionBytes;
    } else {
        b[6] = spec.protocol;
    }
    b[at] = static_cast<unsigned char>(spec.sourcePort >> 8);
    b[at + 1] = static_cast<unsigned char>(spec.sourcePort);
    b[at + 2] = static_cast<unsigned char>(spec.destinationPort >> 8);
    b[at + 3] = static_cast<unsigned char>(spec.destinationPort);
    if (spec.protocol == 6) {
        b[at + 12] = 0x50;
        b[at + 13] = 0x10;
    } else if (spec.protocol == 17) {
        b[at + 4] = static_cast<unsigned char>((spec.length - at) >> 8);
        b[at + 5] = static_cast<unsigned char>(spec.length - at);
    }
    return bytes;
}

inline Snapshot MakeDatagram(const DatagramSpec& spec) {
    if (IsIpv6(spec))
        return MakeIpv6Datagram(spec);
    Snapshot bytes{};
    auto* b = reinterpret_cast<unsigned char*>(bytes.data());
    b[0] = 0x45;
    b[2] = static_cast<unsigned char>(spec.length >> 8);
    b[3] = static_cast<unsigned char>(spec.length);
    b[8] = 64;
    b[9] = spec.protocol;
    inet_pton(AF_INET, spec.source.c_str(), b + 12);
    inet_pton(AF_INET, spec.destination.c_str(), b + 16);
    b[20] = static_cast<unsigned char>(spec.sourcePort >> 8);
    b[21] = static_cast<unsigned char>(spec.sourcePort);
    b[22] = static_cast<unsigned char>(spec.destinationPort >> 8);
    b[23] = static_cast<unsigned char>(spec.destinationPort);
    b[32] = static_cast<unsigned char>(0x50 | ((spec.reserved >> 2) & 0x0F));
    b[33] = static_cast<unsigned char>(((spec.reserved & 0x03) << 6) | 0x10);
    return bytes;
}

}  // namespace measuretest
