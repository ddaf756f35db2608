// Public. Turns captured datagrams into per-period download and upload
// byte counts and their weighted moving averages.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "TrafficFilter.h"
#include "toolkit/WorkerThread.h"

enum MeterReportKind { DataBytes = 0, DataAverage = 1, OverheadBytes = 2, OverheadAverage = 3 };

using MeterCallback = void (*)(int kind, float first, float second);

class TrafficMeter : public WorkerThread {
  public:
    static constexpr unsigned kHistoryLength = 5;

    explicit TrafficMeter(MeterCallback callback);
    ~TrafficMeter() override;

    // Restarts the period loop; counters and history are kept.
    void Start(unsigned periodMs, const std::vector<TrafficFilter>& filters);
    // Capture thread: accounts one datagram (see CaptureCallback).
    void CountDatagram(const char* data, int length);

    int selectedFilter = 0;

  protected:
    uint32_t Run() override;
    void Wake() override;

  private:
    // Whole bytes, turned into floats only when reported: a float sum stops
    // taking small additions once a period passes 2^24 bytes (16.7 MB, a
    // busy gigabit second), and acknowledgements would vanish from it.
    struct Counters {
        uint64_t downloadBytes = 0;
        uint64_t uploadBytes = 0;
        uint64_t downloadOverhead = 0;
        uint64_t uploadOverhead = 0;
    };
    using Ring = std::array<float, kHistoryLength>;

    float Average(const Ring& ring) const;
    // Sleeps one period; false when a stop cleared `running` meanwhile.
    bool SleepPeriod();
    void Report(int kind, float first, float second);

    MeterCallback callback;
    // Atomic because a capture thread that passed the `running` check just
    // before a restart may still read it while Start replaces it.
    std::atomic<const std::vector<TrafficFilter>*> filters{nullptr};

    // Added to by the capture thread, taken whole by the meter thread.
    std::mutex countersLock;
    Counters current;

    // Meter thread only.
    Ring downloadHistory{}, uploadHistory{}, downloadOverheadHistory{}, uploadOverheadHistory{};
    unsigned historyIndex = 0;
    unsigned historyLength = kHistoryLength;
    unsigned periodMs = 1000;

    std::mutex sleepLock;
    std::condition_variable sleepWake;
};
