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
    WorkerThread::Start();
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
    if (!filter.MatchDatagram(data, length))
        return;

    const bool download = filter.IsArriving(data);
    uint64_t overhead = 0;
    if (length > 40) {
        // The reserved bits of the TCP view: low nibble of byte 32, top two of byte 33.
        const bool tcpLooking = (static_cast<uint8_t>(data[32]) & 0x0F) == 0 &&
                                (static_cast<uint8_t>(data[33]) & 0xC0) == 0;
        overhead = tcpLooking ? 40 : 28;
    }
    // MatchDatagram refuses every length of 28 or less, negatives included.
    const auto bytes = static_cast<uint64_t>(length);

    std::lock_guard<std::mutex> hold(countersLock);
    if (download) {
        current.downloadBytes += bytes;
        current.downloadOverhead += overhead;
    } else {
        current.uploadBytes += bytes;
        current.uploadOverhead += overhead;
    }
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

        // Take the period's counters in one step, so that each addition of
        // the capture thread lands in exactly one period.
        Counters period;
        {
            std::lock_guard<std::mutex> hold(countersLock);
            period = current;
            current = Counters{};
        }

        const float downloadBytes = static_cast<float>(period.downloadBytes);
        const float uploadBytes = static_cast<float>(period.uploadBytes);
        const float downloadOverhead = static_cast<float>(period.downloadOverhead);
        const float uploadOverhead = static_cast<float>(period.uploadOverhead);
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
