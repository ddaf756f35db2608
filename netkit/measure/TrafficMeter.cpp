#include "TrafficMeter.h"

#include <chrono>

#include "HeaderDecoding.h"

TrafficMeter::TrafficMeter(MeterCallback callback) : callback(callback) {}

// A stop that wakes the period sleep: the destructor need not wait out a
// whole period, and no report follows either way.
TrafficMeter::~TrafficMeter() {
    Stop(true);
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
    for (int direction : {kUpload, kDownload}) {
        ownedTaken.bytes[direction] = ownedTotals.bytes[direction].load(std::memory_order_relaxed);
        ownedTaken.overhead[direction] =
            ownedTotals.overhead[direction].load(std::memory_order_relaxed);
    }
    // The capture thread may have been replaced since: let the next thread
    // that counts take the fast path. Both programs start the meter while at
    // most one capture thread runs, so the totals keep a single writer.
    totalsOwner.store(nullptr, std::memory_order_relaxed);
    WorkerThread::Start();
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

bool TrafficMeter::OwnsTotals() {
    const void* self = ThisThread();
    const void* owner = totalsOwner.load(std::memory_order_relaxed);
    if (owner == self)
        return true;
    return owner == nullptr &&
           totalsOwner.compare_exchange_strong(owner, self, std::memory_order_relaxed);
}

void TrafficMeter::CountDatagram(const char* data, int length) {
    if (!running.load(std::memory_order_acquire))
        return;
    const std::vector<TrafficFilter>* sequence = filters.load(std::memory_order_acquire);
    if (sequence == nullptr)
        return;
    if (selectedFilter < 0 || static_cast<size_t>(selectedFilter) >= sequence->size())
        return;
    const TrafficFilter& filter = (*sequence)[static_cast<size_t>(selectedFilter)];
    // MatchDatagram refuses every length of 28 or less, negatives included.
    if (!filter.MatchDatagram(data, length))
        return;

    // Computed, not branched on: directions and protocols alternate
    // unpredictably from one datagram to the next.
    const int direction = filter.IsArriving(data) ? kDownload : kUpload;
    // The reserved bits of the TCP view: low nibble of byte 32, top two of
    // byte 33. 40 bytes when they are clear, 28 otherwise, none for
    // datagrams of 40 bytes or less.
    const bool tcpLooking =
        ((static_cast<uint8_t>(data[32]) & 0x0F) | (static_cast<uint8_t>(data[33]) & 0xC0)) == 0;
    const uint64_t overhead = (length > 40) * (tcpLooking ? uint64_t{40} : uint64_t{28});
    const auto bytes = static_cast<uint64_t>(length);

    if (OwnsTotals()) {
        AddOwned(ownedTotals.bytes[direction], bytes);
        AddOwned(ownedTotals.overhead[direction], overhead);
        return;
    }
    std::lock_guard<std::mutex> hold(countersLock);
    lockedCounters.bytes[direction] += bytes;
    lockedCounters.overhead[direction] += overhead;
}

TrafficMeter::Counters TrafficMeter::TakePeriod() {
    Counters period;
    {
        std::lock_guard<std::mutex> hold(countersLock);
        period = lockedCounters;
        lockedCounters = Counters{};
    }
    // Each total is read once: an addition lands in this period or, if it
    // comes after the read, in the next one, never in both.
    for (int direction : {kUpload, kDownload}) {
        const uint64_t bytes = ownedTotals.bytes[direction].load(std::memory_order_relaxed);
        const uint64_t overhead = ownedTotals.overhead[direction].load(std::memory_order_relaxed);
        period.bytes[direction] += bytes - ownedTaken.bytes[direction];
        period.overhead[direction] += overhead - ownedTaken.overhead[direction];
        ownedTaken.bytes[direction] = bytes;
        ownedTaken.overhead[direction] = overhead;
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(periodMs);
    std::unique_lock<std::mutex> hold(sleepLock);
    sleepWake.wait_until(hold, deadline,
                         [this] { return !running.load(std::memory_order_acquire); });
    return running.load(std::memory_order_acquire);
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

        const Counters period = TakePeriod();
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
