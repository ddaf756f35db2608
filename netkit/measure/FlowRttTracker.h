// Public. The round-trip time of one TCP flow, taken passively from the
// capture by the timestamps that the flow's segments carry (RFC 7323): from
// the instant a segment carrying a new TSval entered this host's queue to the
// instant the first arriving segment that echoes it (TSecr) is captured.
// Nothing is sent.
//
// The capture sees a segment leave only once this host's queue (its qdisc)
// has let it go; the flow waits in that queue as much as in any other. The
// kernel writes TSval when it builds the segment, before that queue: its 1 ms
// clock plus an offset fixed for the connection. So capture time minus TSval
// in ms is that offset plus the segment's time in this host; its smallest
// value over the flow's data segments is the offset itself (a segment that
// met an empty queue), and a segment's excess over it is its wait in this
// host's queue, to within the clock's 1 ms tick. A round trip is the capture's round
// trip plus that wait, with half a tick taken off (the excess is the wait
// plus the part of the tick that had passed when the segment was built).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "TimeWeightedMedian.h"

class IpAddress;

// The capture thread feeds it every captured datagram; the meter's thread
// takes one median per period; any thread tells it which flow to follow.
// Memory stays fixed whatever the traffic: both queues are allocated once.
class FlowRttTracker {
  public:
    // TSvals seen leaving and not yet echoed. With the usual 1 ms timestamp
    // clock a flow has at most one new value per millisecond in flight, so
    // this holds four seconds of round trip; a faster clock fills it, and
    // values that find it full go untimed until echoes or expiry free room.
    static constexpr size_t kSentCapacity = 4096;
    // Round trips not yet taken by the meter: at most one per tick of this
    // host's timestamp clock, so four periods' worth at the usual 1 ms
    // clock; more are dropped.
    static constexpr size_t kSampleCapacity = 4096;
    // A value echoed later than this gives no round trip: the echo of a
    // value sent into an idle connection comes whenever the peer next
    // sends, and says nothing of the path.
    static constexpr int64_t kExpiryNs = 10'000'000'000;

    FlowRttTracker();
    FlowRttTracker(const FlowRttTracker&) = delete;
    FlowRttTracker& operator=(const FlowRttTracker&) = delete;

    // Any thread. From now on follows the TCP flow between this host's
    // `localAddress` and `peerAddress`:`peerPort` (addresses in network byte
    // order, as bytes 12..19 of the header hold them); the local port is
    // that of the first segment of it captured after this call. Forgets all
    // of the flow followed before: its values, its round trips not yet taken
    // and its verdict on timestamps; only where `connection` names the same
    // TCP connection as the flow before (the same non-zero number, and the
    // same addresses and ports), where its segments enter the stack is kept.
    void Follow(uint32_t localAddress, uint32_t peerAddress, uint16_t peerPort,
                uint64_t connection = 0);
    // The same for addresses of either family (both of one: an IPv4 or
    // IPv4-mapped pair follows the IPv4 flow; zones are ignored); IPv6
    // segments carry the same timestamps. Follows nothing when the two are
    // of different families.
    void Follow(const IpAddress& localAddress, const IpAddress& peerAddress, uint16_t peerPort,
                uint64_t connection = 0);
    // Any thread. Follows no flow: the capture path returns at once.
    void StopFollowing();

    // Capture thread (one at a time): one captured IP datagram, as
    // CaptureCallback hands it on (`length` the whole datagram, only the
    // first min(length, CPacket::kSnapshotBytes) bytes readable), captured at `capturedAtNs`
    // (CLOCK_REALTIME ns; 0 when unknown, which times nothing), `leaving`
    // this host or arriving at it.
    void OnDatagram(const char* data, int length, int64_t capturedAtNs, bool leaving) {
        // Inline up to here: every datagram of every test passes, and most
        // of them are not of the followed flow's protocol.
        if (flowGeneration.load(std::memory_order_acquire) != adoptedGeneration)
            AdoptFlow();
        if (!flow.following || length < 40)
            return;
        if (!flow.ipv6) {
            if (static_cast<uint8_t>(data[9]) == kTcpProtocol)
                OnTcpSegment(data, length, capturedAtNs, leaving);
            return;
        }
        OnIpv6Datagram(data, length, capturedAtNs, leaving);
    }

    // Meter's thread (one at a time): the median round-trip time, in ms, of
    // the followed flow's round trips whose echo was captured before
    // `periodEndNs` and that no earlier call took, each weighed by the time
    // it stands for up to `periodEndNs` (TimeWeightedMedian, by the instants
    // their echoes were captured); none when there are none.
    std::optional<float> TakeMedianMs(int64_t periodEndNs);
    // Any thread: the followed flow showed that its peers use no TCP
    // timestamps (a SYN, SYN-ACK or segment with payload without the
    // option), so it will give no round trips.
    bool NoTimestamps() const;
    // Round trips dropped because the meter had not taken the ones before.
    uint64_t DroppedSamples() const { return droppedSamples.load(std::memory_order_relaxed); }

  private:
    struct FlowSpec {
        bool following = false;
        bool ipv6 = false;
        uint32_t localAddress = 0;
        uint32_t peerAddress = 0;
        uint8_t localIpv6[16] = {};
        uint8_t peerIpv6[16] = {};
        uint16_t peerPort = 0;
        uint64_t connection = 0;

        bool SameConnection(const FlowSpec& other) const {
            return connection != 0 && connection == other.connection && ipv6 == other.ipv6 &&
                   localAddress == other.localAddress && peerAddress == other.peerAddress &&
                   std::memcmp(localIpv6, other.localIpv6, 16) == 0 &&
                   std::memcmp(peerIpv6, other.peerIpv6, 16) == 0 && peerPort == other.peerPort;
        }
    };
    struct Sent {
        uint32_t value;
        int64_t atNs;  // when it entered this host's queue
    };
    struct Sample {
        uint64_t generation;
        int64_t echoedAtNs;
        int64_t roundTripNs;
    };

    static constexpr uint8_t kTcpProtocol = 6;
    static constexpr int64_t kTickNs = 1'000'000;

    void OnTcpSegment(const char* data, int length, int64_t capturedAtNs, bool leaving);
    void OnIpv6Datagram(const char* data, int length, int64_t capturedAtNs, bool leaving);
    // The followed flow's addresses matched: its TCP header at `tcp`, with
    // `readable` bytes of it at hand and `payload` bytes behind it.
    void OnFlowSegment(const uint8_t* tcp, int readable, int payload, int64_t capturedAtNs,
                       bool leaving);
    // Capture thread: takes the flow that Follow set last, and starts it
    // afresh.
    void AdoptFlow();
    void OnValueLeaving(uint32_t value, int64_t atNs, bool carriesPayload);
    // How long the first segment carrying `value`, captured leaving at
    // `atNs`, waited in this host's queue; a data segment moves the line on
    // which the flow's segments enter the stack when it lies below it.
    int64_t QueueWaitNs(uint32_t value, int64_t atNs, bool carriesPayload);
    void OnEchoArriving(uint32_t echo, int64_t atNs);
    void PushSample(int64_t echoedAtNs, int64_t roundTripNs);
    void DropSent() {
        sentOldest = (sentOldest + 1) & (kSentCapacity - 1);
        --sentCount;
    }

    // Written under flowLock, with the generation raised; the capture thread
    // takes them under the lock only when it sees the generation change.
    std::mutex flowLock;
    FlowSpec requestedFlow;
    std::atomic<uint64_t> flowGeneration{0};
    // The generation whose flow showed it has no timestamps (0: none yet).
    std::atomic<uint64_t> noTimestampsIn{0};

    // Capture thread only (one feeder at a time; a new capture thread starts
    // after the last one was joined).
    uint64_t adoptedGeneration = 0;
    FlowSpec flow;
    uint16_t localPort = 0;  // 0 until the flow's first segment
    bool anyValueLeft = false;
    uint32_t newestValue = 0;
    // Where the connection's segments enter the stack: a segment built with
    // `entryValue` left no earlier than `entryNs` (the earliest such line
    // seen). Kept while the same connection is followed again, for the next
    // test: its offset does not change, and a test that starts behind a full
    // queue has no segment of its own that met an empty one.
    bool entryKnown = false;
    FlowSpec entryFlow;
    uint16_t entryPort = 0;
    uint32_t entryValue = 0;
    int64_t entryNs = 0;
    // Values first seen leaving, oldest first: a flow's TSvals only grow, so
    // first sightings arrive in order and echoes consume them from the front.
    std::vector<Sent> sent;
    size_t sentOldest = 0;
    size_t sentCount = 0;

    // Round trips, from the capture thread (sole writer of samplesWritten)
    // to the meter's thread (sole writer of samplesRead).
    std::vector<Sample> samples;
    alignas(64) std::atomic<uint64_t> samplesWritten{0};
    alignas(64) std::atomic<uint64_t> samplesRead{0};
    std::atomic<uint64_t> droppedSamples{0};
    // Meter's thread only: the period's round trips, reused.
    std::vector<TimedRoundTrip> periodRoundTrips;
};
