// Public. Turns captured datagrams into per-period download and upload
// byte counts and their weighted moving averages.
#pragma once

#include <cstdint>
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
    // Private state is the implementation's.
};
