#include "TrafficMeter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "CPacket.h"
#include "HeaderDecoding.h"
#include "toolkit/IpAddress.h"

TrafficMeter::TrafficMeter(MeterCallback callback, const Clock& clock)
    : callback(std::move(callback)), clock(clock) {}

// A stop that wakes the period sleep: the destructor need not wait out a
// whole period, and no report follows either way.
TrafficMeter::~TrafficMeter() {
    Stop(true);
}

namespace {

constexpr int64_t kNsPerMs = 1'000'000;

int64_t NsSinceEpoch(std::chrono::nanoseconds since) {
    return since.count();
}

class SystemMeterClock final : public TrafficMeter::Clock {
  public:
    int64_t SteadyNs() const override {
        return NsSinceEpoch(std::chrono::steady_clock::now().time_since_epoch());
    }
    int64_t RealtimeNs() const override {
        return NsSinceEpoch(std::chrono::system_clock::now().time_since_epoch());
    }
    void WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& hold,
                   int64_t steadyNs) const override {
        wake.wait_until(hold,
                        std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steadyNs)));
    }
};

// How long a period's report may wait for datagrams stamped inside the
// period that the capture has not handed over yet.
int64_t LateFrameAllowanceNs(unsigned periodMs) {
    return std::min(periodMs / 4, 250u) * kNsPerMs;
}

// Realtime minus steady changes by itself only as fast as the system slews
// the clock (at most 500 ppm); more than this within a period is a step.
int64_t StepToleranceNs(unsigned periodMs) {
    return kNsPerMs + periodMs * kNsPerMs / 1000;
}

}  // namespace

const TrafficMeter::Clock& TrafficMeter::SystemClock() {
    static const SystemMeterClock system;
    return system;
}

TrafficMeter::Counters& TrafficMeter::Counters::operator+=(const Counters& other) {
    for (int direction : {kUpload, kDownload}) {
        bytes[direction] += other.bytes[direction];
        overhead[direction] += other.overhead[direction];
        this->other[direction] += other.other[direction];
    }
    for (int source = 0; source < kWatchedSources; ++source)
        sources[source] += other.sources[source];
    return *this;
}

void TrafficMeter::Start(unsigned newPeriodMs, const std::vector<TrafficFilter>& newFilters) {
    Stop(true);
    periodMs = newPeriodMs;
    filters.store(&newFilters, std::memory_order_release);
    // Counted before this start: not part of the first period.
    {
        std::lock_guard<std::mutex> hold(countersLock);
        lockedCounters = Counters{};
    }
    for (int slot = 0; slot < kTotalsSets; ++slot) {
        for (int direction : {kUpload, kDownload}) {
            ownedTaken[slot].bytes[direction] =
                ownedTotals[slot].bytes[direction].load(std::memory_order_relaxed);
            ownedTaken[slot].overhead[direction] =
                ownedTotals[slot].overhead[direction].load(std::memory_order_relaxed);
            ownedTaken[slot].other[direction] =
                ownedTotals[slot].other[direction].load(std::memory_order_relaxed);
        }
        for (int source = 0; source < kWatchedSources; ++source)
            ownedTaken[slot].sources[source] =
                ownedTotals[slot].sources[source].load(std::memory_order_relaxed);
    }
    // A capture that stamped frames ahead of a backward step must not cut
    // this session's waits for late frames short.
    newestFrameNs.store(0, std::memory_order_relaxed);
    discardBeforeNs.store(0, std::memory_order_relaxed);
    openParity = 0;
    closedPeriodEndNs = clock.RealtimeNs();
    openPeriodEndSteadyNs = clock.SteadyNs() + periodMs * kNsPerMs;
    PublishOpenPeriod();
    // The capture thread may have been replaced since: let the next thread
    // that counts take the fast path. Both programs start the meter while at
    // most one capture thread runs, so the totals keep a single writer.
    totalsOwner.store(nullptr, std::memory_order_relaxed);
    WorkerThread::Start();
}

int64_t TrafficMeter::OpenPeriodEndNs() const {
    return static_cast<int64_t>(openPeriod.load(std::memory_order_acquire) >> 1);
}

int64_t TrafficMeter::ClockOffsetNs() const {
    // Read between two steady readings, so that a preemption between the
    // readings cannot pass for a step of the clock.
    int64_t offset = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int64_t before = clock.SteadyNs();
        const int64_t realtime = clock.RealtimeNs();
        const int64_t after = clock.SteadyNs();
        offset = realtime - before - (after - before) / 2;
        if (after - before < kNsPerMs / 10)
            break;
    }
    return offset;
}

void TrafficMeter::PublishOpenPeriod() {
    publishedOffsetNs = ClockOffsetNs();
    const auto endNs = static_cast<uint64_t>(openPeriodEndSteadyNs + publishedOffsetNs);
    openPeriod.store((endNs << 1) | openParity, std::memory_order_release);
}

namespace {

// Only ever called by the single writer of `counter`.
inline void AddOwned(std::atomic<uint64_t>& counter, uint64_t amount) {
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

// Tells the calling thread from every other live thread: the address of a
// thread-local object, one instruction away, where asking for the thread's
// id is a call into the C library for every datagram.
const void* ThisThread() {
    static thread_local const char tag = 0;
    return &tag;
}

}  // namespace

void TrafficMeter::WatchSource(int index, uint32_t sourceAddress) {
    if (index < 0 || index >= kWatchedSources)
        return;
    // Writers take turns so that the bits always say which addresses are
    // set; the capture thread only reads.
    std::lock_guard<std::mutex> hold(watchLock);
    const uint32_t bit = uint32_t{1} << index;
    watchedIpv6Slots.store(watchedIpv6Slots.load(std::memory_order_relaxed) & ~bit,
                           std::memory_order_release);
    watchedAddresses[index].store(sourceAddress, std::memory_order_relaxed);
    const uint32_t others = watchedSlots.load(std::memory_order_relaxed) & ~bit;
    watchedSlots.store(sourceAddress != 0 ? others | bit : others, std::memory_order_release);
}

void TrafficMeter::WatchSource(int index, const IpAddress& sourceAddress) {
    if (const std::optional<uint32_t> ipv4 = sourceAddress.Ipv4()) {
        WatchSource(index, htonl(*ipv4));
        return;
    }
    if (index < 0 || index >= kWatchedSources)
        return;
    std::lock_guard<std::mutex> hold(watchLock);
    const uint32_t bit = uint32_t{1} << index;
    watchedSlots.store(watchedSlots.load(std::memory_order_relaxed) & ~bit,
                       std::memory_order_release);
    watchedAddresses[index].store(0, std::memory_order_relaxed);
    // Off while its words change: a capture thread that read the bit before
    // may still compare against a mix of two addresses, which no datagram
    // carries but by chance, and counts nothing then.
    const uint32_t others = watchedIpv6Slots.load(std::memory_order_relaxed) & ~bit;
    watchedIpv6Slots.store(others, std::memory_order_release);
    uint32_t words[4];
    std::memcpy(words, sourceAddress.Bytes().data(), sizeof words);
    for (int word = 0; word < 4; ++word)
        watchedIpv6Addresses[index][word].store(words[word], std::memory_order_relaxed);
    watchedIpv6Slots.store(others | bit, std::memory_order_release);
}

uint64_t TrafficMeter::ClosedSourceBytes(int index) const {
    if (index < 0 || index >= kWatchedSources)
        return 0;
    return closedSources[index];
}

uint32_t TrafficMeter::WatchedSlotsOf(const char* data, uint32_t watching) const {
    uint32_t source;
    std::memcpy(&source, data + 12, sizeof source);
    uint32_t matching = 0;
    for (uint32_t left = watching; left != 0; left &= left - 1) {
        const int index = __builtin_ctz(left);
        const bool match = watchedAddresses[index].load(std::memory_order_relaxed) == source;
        matching |= static_cast<uint32_t>(match) << index;
    }
    return matching;
}

uint32_t TrafficMeter::WatchedIpv6SlotsOf(const char* data, uint32_t watching) const {
    uint32_t source[4];
    std::memcpy(source, data + 8, sizeof source);
    uint32_t matching = 0;
    for (uint32_t left = watching; left != 0; left &= left - 1) {
        const int index = __builtin_ctz(left);
        const std::atomic<uint32_t>* words = watchedIpv6Addresses[index];
        uint32_t differ = 0;
        for (int word = 0; word < 4; ++word)
            differ |= words[word].load(std::memory_order_relaxed) ^ source[word];
        matching |= static_cast<uint32_t>(differ == 0) << index;
    }
    return matching;
}

namespace {

// `bytes` where `slot` is among `matching`, else 0: every watched slot
// takes an addition, so that the loops over them run the same way for
// every datagram.
inline uint64_t BytesIfMatching(uint64_t bytes, uint32_t matching, int slot) {
    return bytes & (0 - static_cast<uint64_t>((matching >> slot) & 1));
}

}  // namespace

bool TrafficMeter::OwnsTotals() {
    const void* self = ThisThread();
    const void* owner = totalsOwner.load(std::memory_order_relaxed);
    if (owner == self)
        return true;
    return owner == nullptr &&
           totalsOwner.compare_exchange_strong(owner, self, std::memory_order_relaxed);
}

TrafficMeter::Totals& TrafficMeter::OwnedTotalsFor(int64_t capturedAtNs) {
    // Acquire: a discard bound comes with the period it was set for.
    const uint64_t open = openPeriod.load(std::memory_order_acquire);
    const uint64_t discardBefore = discardBeforeNs.load(std::memory_order_relaxed);
    const auto stamp = static_cast<uint64_t>(std::max<int64_t>(capturedAtNs, 0));
    const size_t inPeriod = (open & 1) ^ (stamp >= (open >> 1));
    const size_t unstamped = stamp == 0;
    const size_t missed = (stamp < discardBefore) & (unstamped ^ 1);
    return ownedTotals[inPeriod | (missed << 1) | (unstamped << 2)];
}

void TrafficMeter::CountOther(int length, CaptureScope scope, bool owner, int64_t capturedAtNs) {
    // Anything shorter than an IPv4 header is no datagram to count.
    if (length < 20)
        return;
    const int direction = scope == CaptureScope::OtherArriving ? kDownload : kUpload;
    const auto bytes = static_cast<uint64_t>(length);
    if (owner) {
        AddOwned(OwnedTotalsFor(capturedAtNs).other[direction], bytes);
        return;
    }
    std::lock_guard<std::mutex> hold(countersLock);
    lockedCounters.other[direction] += bytes;
}

// A connection may open before the meter starts (the driver connects to the
// node first): its handshake, captured meanwhile, still teaches the size of
// its segments.
void TrafficMeter::LearnWhileStopped(const char* data, int length) {
    if (length <= 28 || !OwnsTotals())
        return;
    if ((static_cast<uint8_t>(data[0]) >> 4) != 6) {
        ownedWire.Measure(data, length);
        return;
    }
    Ipv6Datagram datagram;
    const int readable = CPacket::ReadableBytes(data, length);
    if (Ipv6Datagram::Decode(data, readable, static_cast<uint32_t>(length), &datagram) ==
        Ipv6Datagram::kDecoded)
        ownedWire.MeasureIpv6(datagram, data, readable);
}

namespace {

// The headers estimated per segment of a decoded IPv6 datagram.
uint64_t Ipv6SegmentOverhead(const Ipv6Datagram& datagram) {
    const uint64_t transport = datagram.upperOffset < 0       ? 0
                               : datagram.upperProtocol == 6  ? 20
                               : datagram.upperProtocol == 17 ? 8
                                                              : 0;
    return static_cast<uint64_t>(datagram.headerBytes) + transport;
}

}  // namespace

void TrafficMeter::CountIpv6(const TrafficFilter& filter, const char* data, int length,
                             int64_t capturedAtNs, bool owner) {
    if (length < Ipv6Datagram::kHeaderBytes)
        return;
    Ipv6Datagram datagram;
    const int readable = CPacket::ReadableBytes(data, length);
    if (Ipv6Datagram::Decode(data, readable, static_cast<uint32_t>(length), &datagram) !=
        Ipv6Datagram::kDecoded)
        return;
    const bool arriving = filter.IsArrivingIpv6(data);
    const int direction = arriving ? kDownload : kUpload;
    const uint64_t segmentOverhead = Ipv6SegmentOverhead(datagram);
    const uint32_t watching = watchedIpv6Slots.load(std::memory_order_acquire);
    const uint32_t matching = watching != 0 && arriving ? WatchedIpv6SlotsOf(data, watching) : 0;

    if (owner) {
        if (datagram.fragmented)
            ownedFragments.Resolve(&datagram);
        if (!filter.MatchIpv6Datagram(datagram, arriving))
            return;
        const WireSegments::Wire wire = ownedWire.MeasureIpv6(datagram, data, readable);
        Totals& totals = OwnedTotalsFor(capturedAtNs);
        AddOwned(totals.bytes[direction], wire.bytes);
        AddOwned(totals.overhead[direction], segmentOverhead * wire.segments);
        for (uint32_t left = matching; left != 0; left &= left - 1)
            AddOwned(totals.sources[__builtin_ctz(left)], wire.bytes);
        return;
    }
    std::lock_guard<std::mutex> hold(countersLock);
    if (datagram.fragmented)
        lockedFragments.Resolve(&datagram);
    if (!filter.MatchIpv6Datagram(datagram, arriving))
        return;
    const WireSegments::Wire wire = lockedWire.MeasureIpv6(datagram, data, readable);
    lockedCounters.bytes[direction] += wire.bytes;
    lockedCounters.overhead[direction] += segmentOverhead * wire.segments;
    for (uint32_t left = matching; left != 0; left &= left - 1)
        lockedCounters.sources[__builtin_ctz(left)] += wire.bytes;
}

void TrafficMeter::CountDatagram(const char* data, int length, int64_t capturedAtNs,
                                 CaptureScope scope) {
    if (!running.load(std::memory_order_acquire)) {
        if (scope == CaptureScope::Test)
            LearnWhileStopped(data, length);
        return;
    }
    const std::vector<TrafficFilter>* sequence = filters.load(std::memory_order_acquire);
    if (sequence == nullptr)
        return;
    if (selectedFilter < 0 || static_cast<size_t>(selectedFilter) >= sequence->size())
        return;
    const bool owner = OwnsTotals();
    // Every datagram handed over, counted or not, shows how far the capture
    // has come.
    if (owner && capturedAtNs != 0)
        newestFrameNs.store(capturedAtNs, std::memory_order_relaxed);
    if (scope != CaptureScope::Test) {
        CountOther(length, scope, owner, capturedAtNs);
        return;
    }
    const TrafficFilter& filter = (*sequence)[static_cast<size_t>(selectedFilter)];
    // The family is the same for a whole test's datagrams: a branch the
    // predictor learns.
    if (__builtin_expect(length > 0 && (static_cast<uint8_t>(data[0]) >> 4) == 6, 0)) {
        CountIpv6(filter, data, length, capturedAtNs, owner);
        return;
    }
    // MatchDatagram refuses every length of 28 or less, negatives included.
    if (!filter.MatchDatagram(data, length))
        return;

    // Computed, not branched on: directions and protocols alternate
    // unpredictably from one datagram to the next.
    static_assert(kDownload == 1 && kUpload == 0, "the direction masks the watched slots");
    const int direction = filter.IsArriving(data) ? kDownload : kUpload;
    // The reserved bits of the TCP view: low nibble of byte 32, top two of
    // byte 33. 40 bytes when they are clear, 28 otherwise, none for
    // datagrams of 40 bytes or less. Only `length` bytes are readable, and
    // a matched datagram has more than 28: a short one reads bytes 20 and
    // 21 instead, whose verdict the zero factor then discards (an index
    // computed, not a branch, as lengths vary from datagram to datagram).
    const bool hasTcpView = length > 40;
    const size_t reservedAt = 20 + 12 * static_cast<size_t>(hasTcpView);
    const bool tcpLooking = ((static_cast<uint8_t>(data[reservedAt]) & 0x0F) |
                             (static_cast<uint8_t>(data[reservedAt + 1]) & 0xC0)) == 0;
    // Per wire segment: a datagram that the host merged or split counts
    // each of its segments' headers (see WireSegments).
    const uint64_t segmentOverhead = hasTcpView * (tcpLooking ? uint64_t{40} : uint64_t{28});

    // Arrivals only: a watched source is a peer that sends to this host.
    // Masked, not branched on: the only branches on the watch depend on
    // which slots are watched, which the datagrams do not change.
    const uint32_t watching = watchedSlots.load(std::memory_order_acquire);
    const uint32_t matching =
        watching != 0 ? WatchedSlotsOf(data, watching) & (0u - static_cast<uint32_t>(direction))
                      : 0;

    if (owner) {
        const WireSegments::Wire wire = ownedWire.Measure(data, length);
        const uint64_t bytes = wire.bytes;
        const uint64_t overhead = segmentOverhead * wire.segments;
        Totals& totals = OwnedTotalsFor(capturedAtNs);
        AddOwned(totals.bytes[direction], bytes);
        AddOwned(totals.overhead[direction], overhead);
        for (uint32_t left = watching; left != 0; left &= left - 1) {
            const int slot = __builtin_ctz(left);
            AddOwned(totals.sources[slot], BytesIfMatching(bytes, matching, slot));
        }
        return;
    }
    std::lock_guard<std::mutex> hold(countersLock);
    const WireSegments::Wire wire = lockedWire.Measure(data, length);
    const uint64_t bytes = wire.bytes;
    lockedCounters.bytes[direction] += bytes;
    lockedCounters.overhead[direction] += segmentOverhead * wire.segments;
    for (uint32_t left = watching; left != 0; left &= left - 1) {
        const int slot = __builtin_ctz(left);
        lockedCounters.sources[slot] += BytesIfMatching(bytes, matching, slot);
    }
}

TrafficMeter::Counters TrafficMeter::TakePeriod(int slot) {
    Counters period;
    {
        std::lock_guard<std::mutex> hold(countersLock);
        period = lockedCounters;
        lockedCounters = Counters{};
    }
    period += TakeOwned(slot);
    period += TakeOwned(slot + 4);
    return period;
}

TrafficMeter::Counters TrafficMeter::TakeOwned(int slot) {
    Counters period;
    // Each total is read once: an addition lands in this take or, if it
    // comes after the read, in the next take of this set, never in both.
    const Totals& totals = ownedTotals[slot];
    Counters& taken = ownedTaken[slot];
    for (int direction : {kUpload, kDownload}) {
        const uint64_t bytes = totals.bytes[direction].load(std::memory_order_relaxed);
        const uint64_t overhead = totals.overhead[direction].load(std::memory_order_relaxed);
        const uint64_t other = totals.other[direction].load(std::memory_order_relaxed);
        period.bytes[direction] += bytes - taken.bytes[direction];
        period.overhead[direction] += overhead - taken.overhead[direction];
        period.other[direction] += other - taken.other[direction];
        taken.bytes[direction] = bytes;
        taken.overhead[direction] = overhead;
        taken.other[direction] = other;
    }
    for (int source = 0; source < kWatchedSources; ++source) {
        const uint64_t bytes = totals.sources[source].load(std::memory_order_relaxed);
        period.sources[source] += bytes - taken.sources[source];
        taken.sources[source] = bytes;
    }
    return period;
}

void TrafficMeter::Wake() {
    // Taking the lock orders this notify after the sleeper's check of
    // `running`, so the wake-up cannot slip in between check and wait.
    std::lock_guard<std::mutex> hold(sleepLock);
    sleepWake.notify_all();
}

bool TrafficMeter::SleepPeriod() {
    std::unique_lock<std::mutex> hold(sleepLock);
    while (running.load(std::memory_order_acquire) && clock.SteadyNs() < openPeriodEndSteadyNs)
        clock.WaitUntil(sleepWake, hold, openPeriodEndSteadyNs);
    return running.load(std::memory_order_acquire);
}

TrafficMeter::Counters TrafficMeter::FollowClockStep() {
    const int64_t step = ClockOffsetNs() - publishedOffsetNs;
    if (std::abs(step) <= StepToleranceNs(periodMs))
        return Counters{};
    // The open period keeps its steady end; its realtime bounds move with
    // the clock, so that late frames are waited for and placed by stamps of
    // the clock as it is now.
    closedPeriodEndNs += step;
    const uint64_t discardBefore = discardBeforeNs.load(std::memory_order_relaxed);
    if (discardBefore != 0)
        discardBeforeNs.store(discardBefore + static_cast<uint64_t>(step),
                              std::memory_order_relaxed);
    PublishOpenPeriod();
    // After a forward step the rest of the period was stamped at or after
    // its old end, into the next period's set; that set holds nothing else
    // yet but what came since the end, a few microseconds' worth. Backward,
    // every stamp stayed below the old end: nothing to carry.
    if (step < 0)
        return Counters{};
    return TakeOwned(static_cast<int>(openParity ^ 1));
}

bool TrafficMeter::AwaitLateFrames() {
    // A period in which the capture handed nothing over has nothing on its
    // way either; a busy one has until a datagram stamped after its end
    // shows that the capture got past it.
    if (newestFrameNs.load(std::memory_order_relaxed) < closedPeriodEndNs)
        return running.load(std::memory_order_acquire);
    const int64_t endNs = OpenPeriodEndNs();
    const int64_t limitNs = openPeriodEndSteadyNs + LateFrameAllowanceNs(periodMs);
    std::unique_lock<std::mutex> hold(sleepLock);
    while (running.load(std::memory_order_acquire) &&
           newestFrameNs.load(std::memory_order_relaxed) < endNs) {
        const int64_t nowNs = clock.SteadyNs();
        if (nowNs >= limitNs)
            break;
        clock.WaitUntil(sleepWake, hold, std::min(limitNs, nowNs + 5 * kNsPerMs));
    }
    return running.load(std::memory_order_acquire);
}

int TrafficMeter::ClosePeriod() {
    const int closed = static_cast<int>(openParity);
    // Periods follow one another without drift.
    const int64_t periodNs = periodMs * kNsPerMs;
    openPeriodEndSteadyNs += periodNs;
    const int64_t nowNs = clock.SteadyNs();
    if (openPeriodEndSteadyNs <= nowNs) {
        // This thread was held up past the next period's end too: what was
        // stamped since the closed period's end spans more than a period and
        // cannot be told apart. A new period starts now, and what was stamped
        // before it counts in none. The bound comes first, then the set that
        // took the stretch is emptied, then the new period opens, so that
        // neither the stretch nor datagrams without a stamp (which count in
        // the open set) are lost to the wrong side.
        openPeriodEndSteadyNs = nowNs + periodNs;
        closedPeriodEndNs = clock.RealtimeNs();
        discardBeforeNs.store(static_cast<uint64_t>(closedPeriodEndNs), std::memory_order_release);
        TakeOwned(closed ^ 1);
    } else {
        closedPeriodEndNs = OpenPeriodEndNs();
        discardBeforeNs.store(0, std::memory_order_relaxed);
    }
    openParity ^= 1;
    PublishOpenPeriod();
    return closed;
}

float TrafficMeter::Average(const Ring& ring) const {
    const unsigned length = historyLength;
    float weighted = 0;
    float weights = 0;
    for (unsigned i = 0; i < length; ++i) {
        const unsigned slot = historyIndex >= i ? historyIndex - i : historyIndex + length - i;
        const float weight = static_cast<float>(length - i) / static_cast<float>(length);
        weighted += weight * ring[slot];
        weights += weight;
    }
    return weighted / weights;
}

void TrafficMeter::Report(int kind, float first, float second) {
    // A stop issued from within an earlier report of this period (on this
    // very thread) returns at once; nothing may be reported after it.
    if (running.load(std::memory_order_acquire))
        callback(kind, first, second);
}

uint32_t TrafficMeter::Run() {
    while (running.load(std::memory_order_acquire)) {
        if (!SleepPeriod())
            break;

        const Counters carried = FollowClockStep();
        if (!AwaitLateFrames())
            break;
        Counters period = TakePeriod(ClosePeriod());
        period += carried;
        std::copy(std::begin(period.sources), std::end(period.sources), std::begin(closedSources));
        closedOther = OtherBytes{period.other[kDownload], period.other[kUpload]};
        const float downloadBytes = static_cast<float>(period.bytes[kDownload]);
        const float uploadBytes = static_cast<float>(period.bytes[kUpload]);
        const float downloadOverhead = static_cast<float>(period.overhead[kDownload]);
        const float uploadOverhead = static_cast<float>(period.overhead[kUpload]);
        downloadHistory[historyIndex] = downloadBytes;
        uploadHistory[historyIndex] = uploadBytes;
        downloadOverheadHistory[historyIndex] = downloadOverhead;
        uploadOverheadHistory[historyIndex] = uploadOverhead;

        const float downloadAverage = Average(downloadHistory);
        const float uploadAverage = Average(uploadHistory);
        const float downloadOverheadAverage = Average(downloadOverheadHistory);
        const float uploadOverheadAverage = Average(uploadOverheadHistory);

        Report(DataBytes, downloadBytes, uploadBytes);
        Report(OverheadBytes, downloadOverhead, uploadOverhead);
        Report(DataAverage, downloadAverage, uploadAverage);
        Report(OverheadAverage, downloadOverheadAverage, uploadOverheadAverage);

        historyIndex = historyIndex + 1 == historyLength ? 0 : historyIndex + 1;
    }
    return 0;
}
