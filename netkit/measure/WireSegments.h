// Public. What a captured IPv4 or IPv6 datagram cost on the wire when the
// host merged or split TCP segments: with segmentation offload on send
// (TSO/GSO) and receive offload (GRO) the capture sees one datagram where
// the link carried several segments, each with its own IP and TCP headers
// (IPv6: the 40-byte header and the extension headers).
#pragma once

#include <cstdint>

#include "CPacket.h"
#include "Ipv6Datagram.h"

// Learns each TCP flow direction's segment size from the flow's handshake
// and splits longer datagrams of it into segments of that size. Memory is a
// fixed table, allocated with the object; the capture path allocates
// nothing. Not thread-safe: one thread feeds an instance at a time.
class WireSegments {
  public:
    struct Wire {
        uint64_t bytes;     // IP bytes of all the datagram's segments
        uint32_t segments;  // 1 for a datagram that went as it was captured
    };

    // Flow directions remembered at once (two per connection), in sets of
    // kWays; a new one replaces the least recently used of its set.
    static constexpr int kFlowSlots = 512;
    static constexpr int kWays = 4;
    // What a host that announces no MSS may be sent (RFC 9293, 3.7.1).
    static constexpr uint32_t kDefaultMss = 536;

    WireSegments();

    // One captured datagram as CaptureCallback hands it on: `length` the
    // whole datagram, more than 28 bytes (shorter ones are never counted),
    // only its first min(length, CPacket::kSnapshotBytes) bytes readable. A SYN teaches its flow's
    // peer direction the MSS it announces; a TCP datagram longer than its flow's segments counts as
    // ceil(payload / segment payload) segments. Everything else, IP
    // fragments and other protocols included, counts as it is.
    Wire Measure(const char* data, int length) {
        const Wire asIs{static_cast<uint64_t>(length), 1};
        // Nothing learned says any datagram this short may be merged; and
        // SYNs are rare. One branch, taken or not the same way for every
        // datagram of a stream: the flags are read at a computed index.
        const int readable = length < CPacket::kSnapshotBytes ? length : CPacket::kSnapshotBytes;
        const int flagsAt = (static_cast<uint8_t>(data[0]) & 0x0F) * 4 + 13;
        const int at = flagsAt < readable ? flagsAt : 0;
        const bool syn = (static_cast<uint8_t>(data[9]) == kTcpProtocol) & (at != 0) &
                         ((static_cast<uint8_t>(data[at]) & kSynFlag) != 0);
        if (__builtin_expect(syn | (static_cast<uint32_t>(length) > mergeFloor), 0))
            return MeasureTcp(data, length, readable);
        return asIs;
    }

    // The same rule for a decoded IPv6 datagram (`data` its first byte,
    // `readable` bytes of it there, as Ipv6Datagram::Decode took them):
    // counts datagram.wireLength, or its segments' bytes. Flows are keyed
    // by the whole 128-bit addresses; IPv6 flows learn and fall back apart
    // from IPv4 ones (their MSS is 20 bytes less on the same link).
    Wire MeasureIpv6(const Ipv6Datagram& datagram, const char* data, int readable) {
        const Wire asIs{datagram.wireLength, 1};
        // Decode left the TCP fixed header readable where it found ports.
        const bool tcp = (datagram.upperProtocol == kTcpProtocol) & datagram.hasPorts &
                         (datagram.upperOffset > 0) & !datagram.fragmented;
        if (__builtin_expect(
                tcp && (((static_cast<uint8_t>(data[datagram.upperOffset + 13]) & kSynFlag) != 0) |
                        (datagram.wireLength > ipv6MergeFloor)),
                0))
            return MeasureIpv6Tcp(datagram, data, readable);
        return asIs;
    }

    // The MSS taken for flows whose handshake was not seen: the largest any
    // SYN announced so far (0: none seen).
    uint32_t FallbackMss() const { return fallbackMss; }
    uint32_t FallbackIpv6Mss() const { return ipv6FallbackMss; }

  private:
    static constexpr uint8_t kTcpProtocol = 6;
    static constexpr uint8_t kSynFlag = 0x02;
    static constexpr int kSets = kFlowSlots / kWays;

    struct Flow {
        uint32_t source = 0;
        uint32_t destination = 0;
        uint32_t ports = 0;  // source port in the high half
        // The MSS the destination announced; 0 marks a free slot.
        uint32_t mss = 0;
        uint32_t lastUse = 0;
    };

    struct Ipv6Flow {
        uint8_t source[16] = {};
        uint8_t destination[16] = {};
        uint32_t ports = 0;
        uint32_t mss = 0;  // 0 marks a free slot
        uint32_t lastUse = 0;
    };

    Wire MeasureTcp(const char* data, int length, int readable);
    Wire MeasureIpv6Tcp(const Ipv6Datagram& datagram, const char* data, int readable);
    Ipv6Flow* FindIpv6(const uint8_t* source, const uint8_t* destination, uint32_t ports);
    Ipv6Flow& PlaceIpv6(const uint8_t* source, const uint8_t* destination, uint32_t ports);
    void LearnFromSyn(const uint8_t* ip, int ipHeader, int readable);
    Flow* Find(uint32_t source, uint32_t destination, uint32_t ports);
    Flow& Place(uint32_t source, uint32_t destination, uint32_t ports);
    // The shortest datagram that can hold more than one segment of any flow
    // known now, less one.
    void RecomputeMergeFloor();

    // No datagram up to this length is split (all ones: none is).
    uint32_t mergeFloor = UINT32_MAX;
    uint32_t fallbackMss = 0;
    uint32_t useClock = 0;
    int lastFound = -1;
    Flow flows[kFlowSlots];

    uint32_t ipv6MergeFloor = UINT32_MAX;
    uint32_t ipv6FallbackMss = 0;
    int lastFoundIpv6 = -1;
    Ipv6Flow ipv6Flows[kFlowSlots];
};
