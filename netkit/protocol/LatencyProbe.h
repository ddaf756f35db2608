// Public. The datagrams by which a driver measures the round-trip time to a
// node while a test runs: the driver sends a probe from its datagram
// endpoint to the node's port, and the node sends it straight back as an
// echo to the address and port it came from, but only to a driver connected
// to its server right now.
//
// Both are 32 bytes; as IPv4 datagrams 60 bytes (20 IP + 8 UDP + 32). The
// size sets them apart from test load (1000 bytes and more) and from every
// delivery report (12 + 8n bytes) before a byte of them is read.
//
// Layout, every number little-endian:
//
//   offset  size  field
//        0     4  magic: FF 'N' 'L' 'P' in a probe, FF 'N' 'L' 'E' in an echo
//        4     1  version: 1 or 2
//        5     3  reserved: 0
//        8     4  sequence: the driver's number of the probe
//       12     8  sent: the driver's send time (its steady clock, ns); the
//                 node copies it and never reads it
//       20     4  turnaround, in an echo of version 2: the ns the node held
//                 the probe, from the kernel's stamp of its arrival to just
//                 before the echo's send, at most 2^32 - 1 (4.29 s, longer
//                 than any round trip a driver takes); 0 in a probe, and in
//                 every datagram of version 1
//       24     8  padding: 0
//
// A node answers each probe in the probe's own version: an echo of
// version 1 is its probe with the echo's magic and nothing else changed; an
// echo of version 2 also fills in the turnaround, so that the driver can
// take the node's own wait for a core out of the round trip, as ping's
// reply, which the node's kernel sends, never has it. A node that knows only
// version 1 drops a probe of version 2 as malformed. Either way a node never
// returns more bytes than it received, and an echo that reaches a node is
// not a probe there.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

struct LatencyProbe {
    static constexpr uint32_t kProbeMagic = 0x504C4EFF;  // FF 'N' 'L' 'P' in wire order
    static constexpr uint32_t kEchoMagic = 0x454C4EFF;   // FF 'N' 'L' 'E' in wire order
    static constexpr uint8_t kVersion1 = 1;
    // Its echo carries the node's turnaround.
    static constexpr uint8_t kVersion2 = 2;
    static constexpr int kSize = 32;
    // IPv4 and UDP headers around it: what one probe costs in IP bytes.
    static constexpr int kIpBytes = 20 + 8 + kSize;

    uint32_t sequence = 0;
    uint64_t sentNs = 0;
    uint8_t version = kVersion1;
    // Only in an echo of version 2; encoded as 0 everywhere else.
    uint32_t turnaroundNs = 0;

    bool operator==(const LatencyProbe&) const = default;
};

using LatencyDatagram = std::array<uint8_t, LatencyProbe::kSize>;

// `probe.version` must be 1 or 2.
LatencyDatagram EncodeLatencyProbe(const LatencyProbe& probe);
LatencyDatagram EncodeLatencyEcho(const LatencyProbe& probe);

// Strict: exactly kSize bytes, the magic of its kind, version 1 or 2,
// reserved and padding all 0, and the turnaround 0 but in an echo of
// version 2; anything else yields nothing.
std::optional<LatencyProbe> DecodeLatencyProbe(const char* data, int length);
std::optional<LatencyProbe> DecodeLatencyEcho(const char* data, int length);

// The node's answer to `data`: the echo of a well-formed probe, the same
// size and of its version, with `turnaroundNs` in it if that is 2; nothing
// for anything else.
std::optional<LatencyDatagram> EchoOfProbe(const char* data, int length, uint32_t turnaroundNs = 0);
