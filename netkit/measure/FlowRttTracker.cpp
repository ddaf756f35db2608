#include "FlowRttTracker.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "CPacket.h"
#include "Ipv6Datagram.h"
#include "toolkit/IpAddress.h"

namespace {

static_assert((FlowRttTracker::kSentCapacity & (FlowRttTracker::kSentCapacity - 1)) == 0,
              "a power of two, so that indices wrap by a mask");
static_assert((FlowRttTracker::kSampleCapacity & (FlowRttTracker::kSampleCapacity - 1)) == 0,
              "a power of two, so that indices wrap by a mask");

constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kAck = 0x10;
constexpr uint8_t kOptionEnd = 0;
constexpr uint8_t kOptionNop = 1;
constexpr uint8_t kOptionTimestamps = 8;
constexpr uint8_t kTimestampsLength = 10;

// TSval and TSecr are 32-bit serial numbers (RFC 7323, 5.2): `a` came after
// `b` when it lies less than half the space ahead of it, across a wrap too.
inline bool SerialAfter(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}

inline uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline uint16_t Load16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

enum class Option { Found, Absent, Unknown };

struct Timestamps {
    Option option = Option::Unknown;
    uint32_t value = 0;
    uint32_t echo = 0;
};

// The timestamp option of a TCP header whose first `readable` bytes the
// snapshot holds. Unknown when the options run past the snapshot before it
// turns up, or do not parse.
Timestamps FindTimestamps(const uint8_t* tcp, int headerLength, int readable) {
    Timestamps found;
    const int end = std::min(headerLength, readable);
    // Every common stack puts it first behind two NOPs on all but the SYN.
    if (end >= 32 && tcp[20] == kOptionNop && tcp[21] == kOptionNop &&
        tcp[22] == kOptionTimestamps && tcp[23] == kTimestampsLength) {
        return {Option::Found, Load32(tcp + 24), Load32(tcp + 28)};
    }
    int at = 20;
    while (at < end) {
        const uint8_t kind = tcp[at];
        if (kind == kOptionEnd)
            return {Option::Absent, 0, 0};
        if (kind == kOptionNop) {
            ++at;
            continue;
        }
        if (at + 1 >= end)
            break;
        const uint8_t length = tcp[at + 1];
        if (length < 2)
            return found;  // malformed: no verdict
        if (kind == kOptionTimestamps) {
            if (length != kTimestampsLength)
                return found;
            if (at + kTimestampsLength > end)
                break;
            return {Option::Found, Load32(tcp + at + 2), Load32(tcp + at + 6)};
        }
        at += length;
    }
    // Walked the whole header: no option. Stopped at the snapshot's end: it
    // may lie beyond.
    if (at >= headerLength)
        found.option = Option::Absent;
    return found;
}

}  // namespace

FlowRttTracker::FlowRttTracker() : sent(kSentCapacity), samples(kSampleCapacity) {
    periodRoundTrips.reserve(kSampleCapacity);
}

void FlowRttTracker::Follow(uint32_t localAddress, uint32_t peerAddress, uint16_t peerPort,
                            uint64_t connection) {
    std::lock_guard hold(flowLock);
    requestedFlow = FlowSpec{};
    requestedFlow.following = true;
    requestedFlow.localAddress = localAddress;
    requestedFlow.peerAddress = peerAddress;
    requestedFlow.peerPort = peerPort;
    requestedFlow.connection = connection;
    flowGeneration.fetch_add(1, std::memory_order_release);
}

void FlowRttTracker::Follow(const IpAddress& localAddress, const IpAddress& peerAddress,
                            uint16_t peerPort, uint64_t connection) {
    const std::optional<uint32_t> local4 = localAddress.Ipv4();
    const std::optional<uint32_t> peer4 = peerAddress.Ipv4();
    if (local4 && peer4) {
        Follow(htonl(*local4), htonl(*peer4), peerPort, connection);
        return;
    }
    if (local4 || peer4) {
        StopFollowing();
        return;
    }
    std::lock_guard hold(flowLock);
    requestedFlow = FlowSpec{};
    requestedFlow.following = true;
    requestedFlow.ipv6 = true;
    std::memcpy(requestedFlow.localIpv6, localAddress.Bytes().data(), 16);
    std::memcpy(requestedFlow.peerIpv6, peerAddress.Bytes().data(), 16);
    requestedFlow.peerPort = peerPort;
    requestedFlow.connection = connection;
    flowGeneration.fetch_add(1, std::memory_order_release);
}

void FlowRttTracker::StopFollowing() {
    std::lock_guard hold(flowLock);
    requestedFlow = FlowSpec{};
    flowGeneration.fetch_add(1, std::memory_order_release);
}

bool FlowRttTracker::NoTimestamps() const {
    const uint64_t generation = noTimestampsIn.load(std::memory_order_relaxed);
    return generation != 0 && generation == flowGeneration.load(std::memory_order_relaxed);
}

void FlowRttTracker::AdoptFlow() {
    std::lock_guard hold(flowLock);
    adoptedGeneration = flowGeneration.load(std::memory_order_relaxed);
    flow = requestedFlow;
    localPort = 0;
    anyValueLeft = false;
    sentOldest = 0;
    sentCount = 0;
    if (!flow.following)
        return;
    if (!flow.SameConnection(entryFlow))
        entryKnown = false;
    entryFlow = flow;
}

void FlowRttTracker::OnTcpSegment(const char* data, int length, int64_t capturedAtNs,
                                  bool leaving) {
    const auto* ip = reinterpret_cast<const uint8_t*>(data);
    if ((ip[0] >> 4) != 4)
        return;
    // Only a first fragment holds the TCP header.
    if ((Load16(ip + 6) & 0x1FFF) != 0)
        return;
    uint32_t source, destination;
    std::memcpy(&source, ip + 12, sizeof source);
    std::memcpy(&destination, ip + 16, sizeof destination);
    const uint32_t local = leaving ? source : destination;
    const uint32_t peer = leaving ? destination : source;
    if (local != flow.localAddress || peer != flow.peerAddress)
        return;

    const int ipHeaderLength = (ip[0] & 0x0F) * 4;
    const int readable = std::min(length, CPacket::kSnapshotBytes) - ipHeaderLength;
    if (ipHeaderLength < 20 || readable < 20)
        return;
    const uint8_t* tcp = ip + ipHeaderLength;
    const int tcpHeaderLength = (tcp[12] >> 4) * 4;
    OnFlowSegment(tcp, readable, length - ipHeaderLength - tcpHeaderLength, capturedAtNs, leaving);
}

void FlowRttTracker::OnIpv6Datagram(const char* data, int length, int64_t capturedAtNs,
                                    bool leaving) {
    if ((static_cast<uint8_t>(data[0]) >> 4) != 6)
        return;
    // The addresses first: they lie at fixed places, and most datagrams
    // are not the flow's.
    const char* local = data + (leaving ? 8 : 24);
    const char* peer = data + (leaving ? 24 : 8);
    if (std::memcmp(local, flow.localIpv6, 16) != 0 || std::memcmp(peer, flow.peerIpv6, 16) != 0)
        return;
    Ipv6Datagram datagram;
    const int readableAll = CPacket::ReadableBytes(data, length);
    if (Ipv6Datagram::Decode(data, readableAll, static_cast<uint32_t>(length), &datagram) !=
        Ipv6Datagram::kDecoded)
        return;
    // Only a first fragment (upperOffset set) holds the TCP header.
    if (datagram.upperProtocol != kTcpProtocol || !datagram.hasPorts || datagram.upperOffset < 0)
        return;
    const auto* tcp = reinterpret_cast<const uint8_t*>(data) + datagram.upperOffset;
    const int tcpHeaderLength = (tcp[12] >> 4) * 4;
    OnFlowSegment(tcp, readableAll - datagram.upperOffset,
                  static_cast<int>(datagram.wireLength) - datagram.upperOffset - tcpHeaderLength,
                  capturedAtNs, leaving);
}

void FlowRttTracker::OnFlowSegment(const uint8_t* tcp, int readable, int payload,
                                   int64_t capturedAtNs, bool leaving) {
    const uint16_t sourcePort = Load16(tcp);
    const uint16_t destinationPort = Load16(tcp + 2);
    if ((leaving ? destinationPort : sourcePort) != flow.peerPort)
        return;
    const uint16_t ownPort = leaving ? sourcePort : destinationPort;
    if (localPort == 0) {
        localPort = ownPort;
        if (ownPort != entryPort)
            entryKnown = false;  // another connection: another offset
        entryPort = ownPort;
    } else if (ownPort != localPort)
        return;

    const int tcpHeaderLength = (tcp[12] >> 4) * 4;
    if (tcpHeaderLength < 20)
        return;
    const uint8_t flags = tcp[13];
    const Timestamps timestamps = FindTimestamps(tcp, tcpHeaderLength, readable);
    const bool carriesPayload = payload > 0;
    if (timestamps.option == Option::Absent) {
        // A stack that negotiated timestamps puts them on every segment but
        // resets; the handshake and data segments without them settle it.
        if ((flags & kSyn) != 0 || carriesPayload)
            noTimestampsIn.store(adoptedGeneration, std::memory_order_relaxed);
        return;
    }
    if (timestamps.option != Option::Found || capturedAtNs <= 0)
        return;
    if (leaving)
        OnValueLeaving(timestamps.value, capturedAtNs, carriesPayload);
    else if ((flags & kAck) != 0)  // TSecr holds an echo only with ACK set
        OnEchoArriving(timestamps.echo, capturedAtNs);
}

void FlowRttTracker::OnValueLeaving(uint32_t value, int64_t atNs, bool carriesPayload) {
    // A repeat is no first sighting: many segments share one tick of this
    // host's timestamp clock, and a retransmission may carry a value again.
    if (anyValueLeft && !SerialAfter(value, newestValue))
        return;
    anyValueLeft = true;
    newestValue = value;
    while (sentCount != 0 && atNs - sent[sentOldest].atNs > kExpiryNs)
        DropSent();
    const int64_t enteredNs = atNs - QueueWaitNs(value, atNs, carriesPayload);
    if (sentCount == kSentCapacity)
        return;
    sent[(sentOldest + sentCount) & (kSentCapacity - 1)] = {value, enteredNs};
    ++sentCount;
}

int64_t FlowRttTracker::QueueWaitNs(uint32_t value, int64_t atNs, bool carriesPayload) {
    // Only a value's first sighting can lower the line: later segments with
    // the same value left later. Distances between values are taken as
    // serial numbers, across the 32-bit wrap.
    const int64_t ticks = static_cast<int32_t>(value - entryValue);
    const int64_t excessNs = atNs - (entryNs + ticks * kTickNs);
    // A paced sender stamps a segment with the time it may leave, and a pure
    // acknowledgement built between two paced data segments takes the next
    // one's time, up to milliseconds ahead: it would lower the line and add
    // that much to every wait after it. Only data sets the line.
    if (!carriesPayload)
        return entryKnown && excessNs <= kExpiryNs ? std::max<int64_t>(excessNs - kTickNs / 2, 0)
                                                   : 0;
    // Below the line, or so far above it that the realtime clock must have
    // stepped: this segment sets the line anew.
    if (!entryKnown || excessNs < 0 || excessNs > kExpiryNs) {
        entryKnown = true;
        entryValue = value;
        entryNs = atNs;
        return 0;
    }
    return std::max<int64_t>(excessNs - kTickNs / 2, 0);
}

void FlowRttTracker::OnEchoArriving(uint32_t echo, int64_t atNs) {
    // The peer echoes the newest value that reached it in order, so echoes
    // only grow too: values older than this one will never be echoed (or
    // their echo came out of order, and is not taken).
    while (sentCount != 0 && SerialAfter(echo, sent[sentOldest].value))
        DropSent();
    if (sentCount == 0 || sent[sentOldest].value != echo)
        return;
    const int64_t roundTripNs = atNs - sent[sentOldest].atNs;
    // Consumed: a second echo of the value finds nothing.
    DropSent();
    // A step of the realtime clock between the two stamps gives nothing.
    if (roundTripNs >= 0 && roundTripNs <= kExpiryNs)
        PushSample(atNs, roundTripNs);
}

void FlowRttTracker::PushSample(int64_t echoedAtNs, int64_t roundTripNs) {
    const uint64_t written = samplesWritten.load(std::memory_order_relaxed);
    if (written - samplesRead.load(std::memory_order_acquire) == kSampleCapacity) {
        droppedSamples.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    samples[written & (kSampleCapacity - 1)] = {adoptedGeneration, echoedAtNs, roundTripNs};
    samplesWritten.store(written + 1, std::memory_order_release);
}

std::optional<float> FlowRttTracker::TakeMedianMs(int64_t periodEndNs) {
    const uint64_t generation = flowGeneration.load(std::memory_order_acquire);
    const uint64_t written = samplesWritten.load(std::memory_order_acquire);
    uint64_t read = samplesRead.load(std::memory_order_relaxed);
    periodRoundTrips.clear();
    for (; read != written; ++read) {
        const Sample& sample = samples[read & (kSampleCapacity - 1)];
        if (sample.generation != generation)
            continue;  // of a flow followed before
        if (sample.echoedAtNs >= periodEndNs)
            break;  // the next period's
        periodRoundTrips.push_back({sample.echoedAtNs, sample.roundTripNs});
    }
    samplesRead.store(read, std::memory_order_release);
    const std::optional<double> medianNs = TimeWeightedMedian(periodRoundTrips, periodEndNs);
    if (!medianNs)
        return std::nullopt;
    return static_cast<float>(*medianNs / 1e6);
}
