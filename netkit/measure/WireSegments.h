// Public. What a captured IPv4 datagram cost on the wire when the host
// merged or split TCP segments: with segmentation offload on send (TSO/GSO)
// and receive offload (GRO) the capture sees one datagram where the link
// carried several segments, each with its own IPv4 and TCP headers.
#pragma once

#include <cstdint>

#include "CPacket.h"

// Learns each TCP flow direction's segment size from the flow's handshake
// and splits longer datagrams of it into segments of that size. Memory is a
// fixed table, allocated with the object; the capture path allocates
// nothing. Not thread-safe: one thread feeds an instance at a time.
class WireSegments {
  public:
    struct Wire {
        uint64_t bytes;     // IPv4 bytes of all the datagram's segments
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

    // The MSS taken for flows whose handshake was not seen: the largest any
    // SYN announced so far (0: none seen).
    uint32_t FallbackMss() const { return fallbackMss; }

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

    Wire MeasureTcp(const char* data, int length, int readable);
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
};
