// Internal to tests/measure. Builds the snapshot that the capture hands on:
// an IPv4 header without options and the first bytes of a transport header.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "measure/CPacket.h"

namespace measuretest {

using Snapshot = std::array<char, CPacket::kSnapshotBytes>;

struct DatagramSpec {
    std::string source = "198.18.0.2";
    std::string destination = "198.18.0.1";
    uint16_t sourcePort = 40000;
    uint16_t destinationPort = 20000;
    int length = 1000;
    uint8_t protocol = 6;
    // Bits of the TCP header's reserved field (6 bits, 0..63).
    unsigned reserved = 0;
};

inline Snapshot MakeDatagram(const DatagramSpec& spec) {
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
