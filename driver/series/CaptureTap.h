// Public within the driver's engine. The per-datagram path of one engine's
// capture: each captured datagram of the test times the running TCP test's
// flow, stamps the latency probes and their echoes, and is counted by the
// meter; one of other traffic is only counted as such. Runs on the capture
// thread; the peers are set before the capture starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "measure/CaptureScope.h"
#include "measure/DatagramEnds.h"
#include "measure/FlowRttTracker.h"

class LatencyProber;
class TrafficMeter;

class CaptureTap {
  public:
    CaptureTap(TrafficMeter& meter, LatencyProber& prober) : meter(meter), prober(prober) {}
    CaptureTap(const CaptureTap&) = delete;
    CaptureTap& operator=(const CaptureTap&) = delete;

    // Capture thread: one captured datagram, of the test's peers or not by
    // the capture's scope.
    void OnDriverCapture(const char* data, int length, CaptureScope scope = CaptureScope::Test);

    // Start's thread, before the capture starts: the address captured on
    // (what the capture's datagrams leave from) and the node's (where the
    // probes go).
    void SetPeers(const std::string& local, const std::string& nodeAddress);
    // As a test begins: a TCP test's flow is timed from its echo on (its
    // connection to the node's port carries the load), any other test's
    // flow is not.
    void FollowTestFlow(bool streamTest, const std::string& nodeAddress, uint16_t nodePort,
                        uint64_t series);
    // The meter's thread, at each report: the median flow RTT of the period
    // that ended at `periodEndNs` (realtime ns).
    std::optional<float> TakeFlowRttMs(int64_t periodEndNs) {
        return flowRtt.TakeMedianMs(periodEndNs);
    }
    // True once the followed flow is known to give no round-trip times.
    bool FlowGivesNoRtt() const { return flowRtt.NoTimestamps(); }

  private:
    // A latency probe or its echo between this host and the node: a UDP
    // datagram of their size with a plain header. `leaving` tells which;
    // `payloadAt` where the probe starts.
    bool IsProbeDatagram(const char* data, int length, bool& leaving, int& payloadAt) const;

    TrafficMeter& meter;
    LatencyProber& prober;
    // Times the running TCP test's own connection, fed by the capture thread.
    FlowRttTracker flowRtt;
    // The address captured on and the node's (where the probes go), of
    // either family. Set before the capture's thread starts, read by it.
    IpAddress captureAddress = IpAddress::V4(0);
    DatagramEnds ends;
};
