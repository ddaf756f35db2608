// Public within the driver. The bookkeeping of the latency probes of one
// series, with no socket and no thread: it numbers the probes that the
// engine sends, matches their echoes, and turns them into each recorded
// second's figures and the idle latency. Times come from the caller, so a
// test can script them.
//
// A probe belongs to the second in which it was sent: the probes sent
// between two closes go with the second that the later close names (the
// engine closes one at each meter report, with the sample it records then,
// or closes an unrecorded span). A close may name the instant its second
// ended: the report comes a little after the meter's period ended, and the
// probes sent in between go with the next second, as the bytes captured
// then count in the next period. A second settles once each of its probes
// has come back or has been out for kEchoDeadline, and is then lost; seconds
// settle in the order they were closed. Under a queue of several hundred ms
// a second therefore settles about one meter period after it was recorded,
// and a lost probe holds it back until its deadline.
//
// The probes are of version 2, whose echoes carry the node's turnaround
// (the time from the kernel's stamp of the probe's arrival there to just
// before the echo's send), which each round trip leaves out: like ping's,
// it then covers the path and the queues, not the node program's wait for a
// core. A node that knows only version 1 drops those, so until the node
// has shown which it answers every other probe is of version 1. The first
// echo of version 2 settles it on 2; else, once the idle phase has closed,
// the first echo of version 1 settles it on 1. From then on every probe is
// of that version, and those of the other count nowhere, neither as back
// nor as lost (nor in the idle figures).
//
// Every member is safe from any thread; none calls out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "TestResult.h"
#include "protocol/LatencyProbe.h"

class LatencyProber {
  public:
    using Clock = std::chrono::steady_clock;

    // 20 probes a second of 60 IP bytes each: 1200 bytes a second each way.
    static constexpr int kProbesPerSecond = 20;
    static constexpr Clock::duration kInterval = std::chrono::milliseconds(1000 / kProbesPerSecond);
    static constexpr int kIpBytesPerSecond = kProbesPerSecond * LatencyProbe::kIpBytes;
    // A probe not back after this long counts as lost; its echo, should it
    // still come, is not taken.
    static constexpr Clock::duration kEchoDeadline = std::chrono::seconds(2);

    // One closed second's figures.
    struct Second {
        int test = 0;
        int second = 0;  // from 1
        SecondFigure medianMs;
        SecondFigure p95Ms;
        SecondFigure probeLossPercent;

        bool operator==(const Second&) const = default;
    };

    // Forgets every probe and second, for a new series.
    void Reset();

    // The probe to send at `now`, numbered on from the last one.
    LatencyDatagram NextProbe(Clock::time_point now);
    // A datagram that may be an echo, read at `arrival`, and the kernel's
    // stamp of its arrival (`arrivedAtNs`, CLOCK_REALTIME ns; 0 when it has
    // none): true when it is the first echo of a probe of this series still
    // waited for.
    bool OnEcho(const char* data, int length, Clock::time_point arrival, int64_t arrivedAtNs = 0);
    // The kernel's stamp of probe `sequence` entering this host's queue
    // (CLOCK_REALTIME ns), before the qdisc let it go.
    void OnQueued(uint32_t sequence, int64_t queuedAtNs);
    // Capture thread: `payload` (the UDP payload of a datagram the capture
    // saw at `capturedAtNs`, CLOCK_REALTIME ns) as a probe of this series
    // leaving or as its echo arriving. An echo still counts only once OnEcho
    // has taken it.
    //
    // A round trip runs between two kernel stamps wherever it has them, so
    // that the waits of this program's threads for a core, which can add
    // milliseconds on a busy host, are no part of the path's delay. It
    // starts where the probe entered this host's queue (OnQueued), as ping's
    // does; else where the capture saw it leave, after that queue; else at
    // the send. It ends where the kernel stamped the echo's arrival at the
    // socket; else where the capture saw it arrive; else at its reading.
    // Whichever they are, the node's turnaround from an echo of version 2
    // is taken off, down to 0 at most.
    void OnCaptured(const char* payload, int length, bool leaving, int64_t capturedAtNs);

    // Which stamps the round trips taken since Reset started and ended at.
    struct StampUse {
        int fromQueueEntry = 0;
        int fromCapture = 0;
        int fromSend = 0;
        int toArrivalStamp = 0;
        int toCapture = 0;
        int toReading = 0;
        // Those from whose span the node's turnaround was taken (echoes of
        // version 2 that carry one).
        int lessTurnaround = 0;

        bool operator==(const StampUse&) const = default;
    };
    StampUse StampsUsed() const;
    // True once any echo has been taken since Reset.
    bool AnyEcho() const;
    // The version the node was found to answer; 0 while that is not known.
    uint8_t AnsweredVersion() const;

    // Ends the idle phase with the probes sent so far: the median and 95th
    // percentile of those that have come back. Probes still out are left
    // out, and they count in no second.
    IdleLatency CloseIdle();
    // The probes sent since the last close and before `endsAt` belong to
    // `second` of `test`.
    void CloseSecond(int test, int second, Clock::time_point endsAt = Clock::time_point::max());
    // The probes sent since the last close and before `endsAt` count
    // nowhere (a period that records no sample).
    void CloseUnrecorded(Clock::time_point endsAt = Clock::time_point::max());

    // The closed seconds that have settled by `now`, in order.
    std::vector<Second> Settle(Clock::time_point now);
    // Every closed second, at the end of the series: a probe still out and
    // within its deadline counts neither as back nor as lost.
    std::vector<Second> SettleAll(Clock::time_point now);
    // When the closed seconds will have settled at the latest: the deadline
    // of the last probe in them still out, if any (only seconds, not
    // unrecorded spans, are waited for).
    std::optional<Clock::time_point> SettledBy() const;

  private:
    struct Probe {
        Clock::time_point sent;
        uint8_t version = LatencyProbe::kVersion2;
        std::optional<Clock::duration> roundTrip;
        // From its echo of version 2.
        uint32_t turnaroundNs = 0;
        // The capture's stamps of the probe leaving and of its echo
        // arriving, and the kernel's of the probe entering this host's queue
        // and of the echo arriving at the socket (realtime ns); 0 until
        // seen.
        int64_t leftNs = 0;
        int64_t echoedNs = 0;
        int64_t queuedNs = 0;
        int64_t arrivedNs = 0;
    };
    // A closed span of probes: [end of the span before, end).
    struct Span {
        uint32_t end = 0;  // sequence after its last probe
        int test = 0;      // 0: unrecorded
        int second = 0;
    };

    // A probe taken back, in ms, by the best stamps it has (OnCaptured);
    // counts them in `used`.
    static float RoundTripMs(const Probe& probe, StampUse& used);
    // Under lock.
    Probe* Find(uint32_t sequence);
    // The probe counts in its second or the idle figures: of the version
    // the node answers, or of either while that is not known.
    bool Counts(const Probe& probe) const;
    uint8_t VersionToSend(uint32_t sequence) const;
    void Close(int test, int second, Clock::time_point endsAt);
    bool SettledLocked(const Span& span, Clock::time_point now) const;
    Second FiguresOfFront(const Span& span, Clock::time_point now);
    std::vector<Second> SettleLocked(Clock::time_point now, bool everything);

    mutable std::mutex lock;
    // Every probe not yet settled, in order; the first is `firstSequence`.
    std::deque<Probe> probes;
    uint32_t firstSequence = 0;
    uint32_t nextSequence = 0;
    // Where the open span begins: probes from here on are in no span yet.
    uint32_t openFrom = 0;
    std::deque<Span> closed;
    bool anyEcho = false;
    bool idleClosed = false;
    uint8_t answeredVersion = 0;
    StampUse stampsUsed;
};

// The q-quantile (0..1) of `values`, linear between the two nearest ranks;
// nothing when there is none. Sorts `values`.
SecondFigure Quantile(std::vector<float>& values, double q);
