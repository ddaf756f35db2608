// Public. Turns captured datagrams into per-period download and upload
// byte counts and their weighted moving averages.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "CaptureScope.h"
#include "Ipv6FragmentFlows.h"
#include "TrafficFilter.h"
#include "WireSegments.h"
#include "toolkit/WorkerThread.h"

enum MeterReportKind { DataBytes = 0, DataAverage = 1, OverheadBytes = 2, OverheadAverage = 3 };

// A callable, so that it can carry its owner along.
using MeterCallback = std::function<void(int kind, float first, float second)>;

class IpAddress;

class TrafficMeter : public WorkerThread {
  public:
    static constexpr unsigned kHistoryLength = 5;
    static constexpr int kWatchedSources = 10;

    // The clocks the meter reads and sleeps on: the system's, or in tests a
    // scripted one.
    class Clock {
      public:
        virtual ~Clock() = default;
        // CLOCK_MONOTONIC nanoseconds, which schedule the periods: no clock
        // setting moves them.
        virtual int64_t SteadyNs() const = 0;
        // CLOCK_REALTIME nanoseconds, the clock of the capture's stamps.
        virtual int64_t RealtimeNs() const = 0;
        // Waits on `wake` (`hold` is locked) until SteadyNs() may have
        // reached `steadyNs`; may return earlier, and does when `wake` is
        // notified. The caller checks again.
        virtual void WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& hold,
                               int64_t steadyNs) const = 0;
    };
    static const Clock& SystemClock();

    // `clock` outlives the meter.
    explicit TrafficMeter(MeterCallback callback, const Clock& clock = SystemClock());
    ~TrafficMeter() override;

    // Restarts the period loop. The current period's counters start from
    // zero (a new session must not report the tail of the previous one), so
    // does what the meter knows of the capture's progress; the history and
    // its averages are kept.
    void Start(unsigned periodMs, const std::vector<TrafficFilter>& filters);
    // Capture thread: accounts one datagram (see CaptureCallback).
    // capturedAtNs is the capture's timestamp of the datagram (CLOCK_REALTIME
    // nanoseconds, see CPacket::FrameTimeNs); the datagram counts in the
    // period that held that instant, however late the capture handed it
    // over. 0 means unknown: it counts in the period that closes next.
    // A step of the realtime clock changes at most the period in which it
    // happens; datagrams stamped while the meter's thread was held up for a
    // period or more count in no period (each period reports one period's
    // worth at most, see ClosePeriod). A TCP datagram that the host merged
    // from several wire segments (receive offload) or will split into them
    // (segmentation offload) counts as those segments, headers and overhead
    // per segment (see WireSegments); handshakes teach the segments' size
    // also while the meter is stopped, and count then as nothing.
    // A datagram of another scope than the test's is counted apart, as other
    // traffic (see ClosedOtherBytes), whatever the filter says of it.
    // An IPv6 datagram of the test counts at its size on the wire as
    // Ipv6Datagram decodes it (its 40-byte header, extension headers and
    // payload); one that does not decode (a truncated chain, one too long,
    // a bad jumbo option) is refused and counts nowhere. Its overhead is
    // per segment its IP headers (40 plus extension headers) plus 20 for TCP
    // or 8 for UDP; a non-first fragment's, its IP headers alone.
    void CountDatagram(const char* data, int length, int64_t capturedAtNs = 0,
                       CaptureScope scope = CaptureScope::Test);
    // The instant (CLOCK_REALTIME nanoseconds) at which the period that
    // counts now ends.
    int64_t OpenPeriodEndNs() const;
    // Any thread. Counts, from now on, arrivals (download direction, filter
    // matched) whose IPv4 source address (network byte order, as in the
    // header's bytes 12..15) is `sourceAddress` into watched slot `index`;
    // 0 stops watching that slot. A slot given a new address mid-period
    // reports that period's bytes of both addresses.
    void WatchSource(int index, uint32_t sourceAddress);
    // The same for an address of either family: an IPv6 one counts IPv6
    // arrivals whose source (bytes 8..23) it is; an IPv4 or IPv4-mapped one
    // is WatchSource(index, its address). Zones are ignored.
    void WatchSource(int index, const IpAddress& sourceAddress);
    // Meter thread, inside the DataBytes report's callback: the bytes of
    // whole IP datagrams from watched slot `index` (as the wire carried
    // them, as the DataBytes figure counts them) that counted in the
    // period being reported (same period, same timestamp rules as the
    // DataBytes figure). 0 for an index outside 0..kWatchedSources-1.
    uint64_t ClosedSourceBytes(int index) const;
    // Meter thread, inside the DataBytes report's callback: the bytes of
    // whole IP datagrams of other traffic in the period being reported.
    struct OtherBytes {
        uint64_t download = 0;
        uint64_t upload = 0;
    };
    OtherBytes ClosedOtherBytes() const { return closedOther; }

    int selectedFilter = 0;

  protected:
    uint32_t Run() override;
    void Wake() override;

  private:
    // Whole bytes, turned into floats only when reported: a float sum stops
    // taking small additions once a period passes 2^24 bytes (16.7 MB, a
    // busy gigabit second), and acknowledgements would vanish from it.
    // Index kUpload or kDownload.
    struct Counters {
        uint64_t bytes[2] = {};
        uint64_t overhead[2] = {};
        uint64_t other[2] = {};
        uint64_t sources[kWatchedSources] = {};

        Counters& operator+=(const Counters& other);
    };
    // Running totals that only ever grow; the meter thread takes each period
    // as the difference to what it took last time.
    struct Totals {
        std::atomic<uint64_t> bytes[2] = {};
        std::atomic<uint64_t> overhead[2] = {};
        std::atomic<uint64_t> other[2] = {};
        std::atomic<uint64_t> sources[kWatchedSources] = {};
    };
    using Ring = std::array<float, kHistoryLength>;
    static constexpr int kUpload = 0;
    static constexpr int kDownload = 1;

    float Average(const Ring& ring) const;
    // Sleeps until the open period's end; false when a stop cleared
    // `running` meanwhile.
    bool SleepPeriod();
    // At the open period's end: follows a step of the realtime clock since
    // the end was published, and returns what a forward step sent into the
    // next period's set, which belongs to the open one.
    Counters FollowClockStep();
    // After a period's end, waits (briefly) until the capture has handed
    // over a datagram stamped after it; false when stopped meanwhile.
    bool AwaitLateFrames();
    // Moves counting on to the next period; returns the slot of the one
    // that closed. When the meter's thread came so late that the next
    // period has ended too, the periods restart from now, and what was
    // stamped in between is dropped.
    int ClosePeriod();
    // Realtime minus steady, now.
    int64_t ClockOffsetNs() const;
    void PublishOpenPeriod();
    void Report(int kind, float first, float second);
    // The watched slots among `watching` whose address is the datagram's
    // source.
    uint32_t WatchedSlotsOf(const char* data, uint32_t watching) const;
    uint32_t WatchedIpv6SlotsOf(const char* data, uint32_t watching) const;
    // The test's IPv6 datagram (see CountDatagram).
    void CountIpv6(const TrafficFilter& filter, const char* data, int length, int64_t capturedAtNs,
                   bool owner);
    // True when the calling thread may add to ownedTotals without a lock.
    bool OwnsTotals();
    // The owner's set of totals that a datagram stamped at capturedAtNs
    // counts in.
    Totals& OwnedTotalsFor(int64_t capturedAtNs);
    // Other traffic: counted by the direction the capture saw it take.
    void CountOther(int length, CaptureScope scope, bool owner, int64_t capturedAtNs);
    // Counts nothing; lets a handshake teach ownedWire.
    void LearnWhileStopped(const char* data, int length);
    // Takes what was counted in `slot` since its last take (or since Start),
    // and what other threads counted.
    Counters TakePeriod(int slot);
    // The part of it in ownedTotals[slot] alone.
    Counters TakeOwned(int slot);

    MeterCallback callback;
    // Atomic because a capture thread that passed the `running` check just
    // before a restart may still read it while Start replaces it.
    std::atomic<const std::vector<TrafficFilter>*> filters{nullptr};

    // Counting runs at packet rate on the capture thread, where a lock per
    // datagram would cost more than all the rest. So the first thread that
    // counts after Start owns ownedTotals and adds to them with plain loads
    // and stores (it is their only writer); any other thread that counts
    // meanwhile adds to lockedCounters under the lock. Each program has one
    // capture thread at a time, which always takes the fast path.
    std::atomic<const void*> totalsOwner{nullptr};
    // The capture thread hands datagrams over in blocks, late when it waits
    // for a core, so a datagram is counted by its timestamp: two sets of
    // totals, one per period parity. openPeriod holds the open period's end
    // (realtime ns) shifted left by one, and its parity in the low bit; a
    // datagram stamped before that end counts in the open period's set,
    // one stamped at or after it in the other (the next period's). A
    // datagram stamped before discardBeforeNs (0: none) belongs to a stretch
    // that the meter missed and goes to sets 2 and 3, which no period takes.
    // Datagrams without a stamp go to sets 4 and 5 by the open parity: a
    // stretch dropped after a stall never takes them along.
    static constexpr int kTotalsSets = 6;
    alignas(64) Totals ownedTotals[kTotalsSets];
    std::atomic<uint64_t> openPeriod{0};
    std::atomic<uint64_t> discardBeforeNs{0};
    // Capture timestamp of the datagram the owner was handed last (realtime
    // ns): the latest, not the greatest, so that it follows the clock back
    // after a backward step.
    std::atomic<int64_t> newestFrameNs{0};
    // The meter thread's last take of each set of ownedTotals (written by
    // Start while no meter thread runs).
    Counters ownedTaken[kTotalsSets];

    std::mutex countersLock;
    Counters lockedCounters;

    // What each counted datagram carried on the wire, learned from the
    // flows' handshakes: one table for the owner of ownedTotals, one for
    // the other threads (under countersLock). Kept across Starts: flows
    // outlive a test, and their handshakes are not seen again.
    WireSegments ownedWire;
    WireSegments lockedWire;
    // The ports of IPv6 first fragments, for the later ones; split the same
    // way.
    Ipv6FragmentFlows ownedFragments;
    Ipv6FragmentFlows lockedFragments;

    // One bit per watched slot whose address is set, read by the capture
    // thread before anything else of the watch: with no slot watched, an
    // arrival costs one more load and branch.
    std::atomic<uint32_t> watchedSlots{0};
    std::atomic<uint32_t> watchedAddresses[kWatchedSources] = {};
    // The same for slots that watch an IPv6 address (a slot watches one
    // family at a time), the address as four words in memory order.
    std::atomic<uint32_t> watchedIpv6Slots{0};
    std::atomic<uint32_t> watchedIpv6Addresses[kWatchedSources][4] = {};
    std::mutex watchLock;

    // Meter thread only.
    Ring downloadHistory{}, uploadHistory{}, downloadOverheadHistory{}, uploadOverheadHistory{};
    unsigned historyIndex = 0;
    unsigned historyLength = kHistoryLength;
    unsigned periodMs = 1000;
    const Clock& clock;
    // The open period's end on the steady clock, and realtime minus steady
    // when its realtime end was published.
    int64_t openPeriodEndSteadyNs = 0;
    int64_t publishedOffsetNs = 0;
    int64_t closedPeriodEndNs = 0;
    unsigned openParity = 0;
    uint64_t closedSources[kWatchedSources] = {};
    OtherBytes closedOther;

    std::mutex sleepLock;
    std::condition_variable sleepWake;
};
