#include "WireSegments.h"

#include <algorithm>
#include <cstring>

namespace {

static_assert((WireSegments::kFlowSlots / WireSegments::kWays &
               (WireSegments::kFlowSlots / WireSegments::kWays - 1)) == 0,
              "a power of two of sets, so that a hash picks one by a mask");
static_assert(CPacket::kSnapshotBytes >= 120,
              "the longest IPv4 header (60) and TCP header (60) must be readable");

constexpr uint8_t kOptionEnd = 0;
constexpr uint8_t kOptionNop = 1;
constexpr uint8_t kOptionMss = 2;
constexpr uint8_t kMssLength = 4;
// Linux refuses to segment below this, whatever a peer announces.
constexpr uint32_t kSmallestMss = 88;
// A datagram no longer than a flow's MSS plus the fixed IPv4 and TCP
// headers is one segment: options come out of the MSS.
constexpr uint32_t kFixedHeaders = 40;
// The same for IPv6: its 40-byte header and TCP's 20.
constexpr uint32_t kIpv6FixedHeaders = 60;

inline uint16_t Load16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline uint32_t SetOf(uint32_t source, uint32_t destination, uint32_t ports, uint32_t sets) {
    uint32_t hash = source * 0x9E3779B1u ^ destination * 0x85EBCA77u ^ ports * 0xC2B2AE3Du;
    hash ^= hash >> 15;
    return hash & (sets - 1);
}

inline uint32_t SetOfIpv6(const uint8_t* source, const uint8_t* destination, uint32_t ports,
                          uint32_t sets) {
    uint32_t words[8];
    std::memcpy(words, source, 16);
    std::memcpy(words + 4, destination, 16);
    uint32_t hash = ports * 0xC2B2AE3Du;
    for (uint32_t word : words)
        hash = (hash ^ word) * 0x9E3779B1u;
    hash ^= hash >> 15;
    return hash & (sets - 1);
}

// The MSS option of a SYN's TCP header whose first `readable` bytes are
// at hand; a SYN without one announces the default.
uint32_t AnnouncedMss(const uint8_t* tcp, int headerLength, int readable) {
    const int end = std::min(headerLength, readable);
    int at = 20;
    while (at < end) {
        const uint8_t kind = tcp[at];
        if (kind == kOptionEnd)
            break;
        if (kind == kOptionNop) {
            ++at;
            continue;
        }
        if (at + 1 >= end)
            break;
        const uint8_t length = tcp[at + 1];
        if (length < 2)
            break;  // malformed: nothing after it can be trusted
        if (kind == kOptionMss && length == kMssLength && at + kMssLength <= end)
            return std::max<uint32_t>(Load16(tcp + at + 2), kSmallestMss);
        at += length;
    }
    return WireSegments::kDefaultMss;
}

}  // namespace

WireSegments::WireSegments() = default;

WireSegments::Wire WireSegments::MeasureTcp(const char* data, int length, int readable) {
    const Wire asIs{static_cast<uint64_t>(length), 1};
    const auto* ip = reinterpret_cast<const uint8_t*>(data);
    const int ipHeader = (ip[0] & 0x0F) * 4;
    if ((ip[0] >> 4) != 4 || ip[9] != kTcpProtocol || ipHeader < 20 || ipHeader + 14 > readable)
        return asIs;
    // Fragments are never merged, and only the first one holds the TCP
    // header.
    if ((Load16(ip + 6) & 0x3FFF) != 0)
        return asIs;
    const uint8_t* tcp = ip + ipHeader;
    if ((tcp[13] & kSynFlag) != 0) {
        LearnFromSyn(ip, ipHeader, readable);
        return asIs;
    }
    const int tcpHeader = (tcp[12] >> 4) * 4;
    const int payload = length - ipHeader - tcpHeader;
    if (tcpHeader < 20 || payload <= 0)
        return asIs;

    uint32_t source, destination;
    std::memcpy(&source, ip + 12, sizeof source);
    std::memcpy(&destination, ip + 16, sizeof destination);
    const Flow* flow = Find(source, destination, Load32(tcp));
    const uint32_t mss = flow != nullptr ? flow->mss : fallbackMss;
    // The sender takes the options each segment carries out of the MSS,
    // IPv4 options included.
    const int segmentPayload = static_cast<int>(mss) - (tcpHeader - 20) - (ipHeader - 20);
    if (segmentPayload <= 0 || payload <= segmentPayload)
        return asIs;
    const int segments = (payload + segmentPayload - 1) / segmentPayload;
    return {static_cast<uint64_t>(payload) +
                static_cast<uint64_t>(segments) * static_cast<uint64_t>(ipHeader + tcpHeader),
            static_cast<uint32_t>(segments)};
}

void WireSegments::LearnFromSyn(const uint8_t* ip, int ipHeader, int readable) {
    const uint8_t* tcp = ip + ipHeader;
    const int tcpHeader = (tcp[12] >> 4) * 4;
    if (tcpHeader < 20)
        return;
    const uint32_t mss = AnnouncedMss(tcp, tcpHeader, readable - ipHeader);
    uint32_t source, destination;
    std::memcpy(&source, ip + 12, sizeof source);
    std::memcpy(&destination, ip + 16, sizeof destination);
    // The sender of the SYN announces what it takes in: it limits the
    // segments that travel the other way.
    const uint32_t reversedPorts = static_cast<uint32_t>(Load16(tcp + 2)) << 16 | Load16(tcp);
    Place(destination, source, reversedPorts).mss = mss;
    fallbackMss = std::max(fallbackMss, mss);
    RecomputeMergeFloor();
}

WireSegments::Flow* WireSegments::Find(uint32_t source, uint32_t destination, uint32_t ports) {
    // A bulk transfer's datagrams come one flow after another: the last one
    // found is tried first.
    auto matches = [&](const Flow& flow) {
        return flow.mss != 0 && flow.source == source && flow.destination == destination &&
               flow.ports == ports;
    };
    if (lastFound >= 0 && matches(flows[lastFound])) {
        flows[lastFound].lastUse = ++useClock;
        return &flows[lastFound];
    }
    const int first = static_cast<int>(SetOf(source, destination, ports, kSets)) * kWays;
    for (int slot = first; slot < first + kWays; ++slot) {
        if (matches(flows[slot])) {
            flows[slot].lastUse = ++useClock;
            lastFound = slot;
            return &flows[slot];
        }
    }
    return nullptr;
}

WireSegments::Flow& WireSegments::Place(uint32_t source, uint32_t destination, uint32_t ports) {
    if (Flow* known = Find(source, destination, ports))
        return *known;
    // A free slot, else the one of the set unused for longest (ages taken
    // as differences, which stay right across the clock's wrap).
    const int first = static_cast<int>(SetOf(source, destination, ports, kSets)) * kWays;
    int chosen = first;
    uint32_t oldest = 0;
    for (int slot = first; slot < first + kWays; ++slot) {
        if (flows[slot].mss == 0) {
            chosen = slot;
            break;
        }
        const uint32_t age = useClock - flows[slot].lastUse;
        if (age >= oldest) {
            oldest = age;
            chosen = slot;
        }
    }
    flows[chosen] = Flow{source, destination, ports, 0, ++useClock};
    lastFound = chosen;
    return flows[chosen];
}

void WireSegments::RecomputeMergeFloor() {
    // Flows whose handshake went unseen are split by the fallback MSS.
    uint32_t smallest = fallbackMss;
    for (const Flow& flow : flows) {
        if (flow.mss != 0)
            smallest = std::min(smallest, flow.mss);
    }
    mergeFloor = smallest + kFixedHeaders;
}

WireSegments::Wire WireSegments::MeasureIpv6Tcp(const Ipv6Datagram& datagram, const char* data,
                                                int readable) {
    const Wire asIs{datagram.wireLength, 1};
    const auto* ip = reinterpret_cast<const uint8_t*>(data);
    const uint8_t* tcp = ip + datagram.upperOffset;
    const int tcpHeader = (tcp[12] >> 4) * 4;
    if (tcpHeader < 20)
        return asIs;
    const uint32_t ports = Load32(tcp);
    if ((tcp[13] & kSynFlag) != 0) {
        const uint32_t mss = AnnouncedMss(tcp, tcpHeader, readable - datagram.upperOffset);
        // As for IPv4: the SYN's sender limits what travels towards it.
        const uint32_t reversedPorts = static_cast<uint32_t>(Load16(tcp + 2)) << 16 | Load16(tcp);
        PlaceIpv6(datagram.destination, datagram.source, reversedPorts).mss = mss;
        ipv6FallbackMss = std::max(ipv6FallbackMss, mss);
        uint32_t smallest = ipv6FallbackMss;
        for (const Ipv6Flow& flow : ipv6Flows) {
            if (flow.mss != 0)
                smallest = std::min(smallest, flow.mss);
        }
        ipv6MergeFloor = smallest + kIpv6FixedHeaders;
        return asIs;
    }
    const int64_t payload =
        static_cast<int64_t>(datagram.wireLength) - datagram.upperOffset - tcpHeader;
    if (payload <= 0)
        return asIs;
    const Ipv6Flow* flow = FindIpv6(datagram.source, datagram.destination, ports);
    const uint32_t mss = flow != nullptr ? flow->mss : ipv6FallbackMss;
    // TCP options and IPv6 extension headers come out of the MSS.
    const int64_t segmentPayload = static_cast<int64_t>(mss) - (tcpHeader - 20) -
                                   (datagram.upperOffset - Ipv6Datagram::kHeaderBytes);
    if (segmentPayload <= 0 || payload <= segmentPayload)
        return asIs;
    const int64_t segments = (payload + segmentPayload - 1) / segmentPayload;
    return {static_cast<uint64_t>(payload) +
                static_cast<uint64_t>(segments) *
                    static_cast<uint64_t>(datagram.upperOffset + tcpHeader),
            static_cast<uint32_t>(segments)};
}

WireSegments::Ipv6Flow* WireSegments::FindIpv6(const uint8_t* source, const uint8_t* destination,
                                               uint32_t ports) {
    auto matches = [&](const Ipv6Flow& flow) {
        return flow.mss != 0 && flow.ports == ports && std::memcmp(flow.source, source, 16) == 0 &&
               std::memcmp(flow.destination, destination, 16) == 0;
    };
    if (lastFoundIpv6 >= 0 && matches(ipv6Flows[lastFoundIpv6])) {
        ipv6Flows[lastFoundIpv6].lastUse = ++useClock;
        return &ipv6Flows[lastFoundIpv6];
    }
    const int first = static_cast<int>(SetOfIpv6(source, destination, ports, kSets)) * kWays;
    for (int slot = first; slot < first + kWays; ++slot) {
        if (matches(ipv6Flows[slot])) {
            ipv6Flows[slot].lastUse = ++useClock;
            lastFoundIpv6 = slot;
            return &ipv6Flows[slot];
        }
    }
    return nullptr;
}

WireSegments::Ipv6Flow& WireSegments::PlaceIpv6(const uint8_t* source, const uint8_t* destination,
                                                uint32_t ports) {
    if (Ipv6Flow* known = FindIpv6(source, destination, ports))
        return *known;
    const int first = static_cast<int>(SetOfIpv6(source, destination, ports, kSets)) * kWays;
    int chosen = first;
    uint32_t oldest = 0;
    for (int slot = first; slot < first + kWays; ++slot) {
        if (ipv6Flows[slot].mss == 0) {
            chosen = slot;
            break;
        }
        const uint32_t age = useClock - ipv6Flows[slot].lastUse;
        if (age >= oldest) {
            oldest = age;
            chosen = slot;
        }
    }
    Ipv6Flow& flow = ipv6Flows[chosen];
    std::memcpy(flow.source, source, 16);
    std::memcpy(flow.destination, destination, 16);
    flow.ports = ports;
    flow.mss = 0;
    flow.lastUse = ++useClock;
    lastFoundIpv6 = chosen;
    return flow;
}
