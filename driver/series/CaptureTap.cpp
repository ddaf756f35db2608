#include "CaptureTap.h"

#include <arpa/inet.h>

#include <cstring>

#include "LatencyProber.h"
#include "measure/CPacket.h"
#include "measure/TrafficMeter.h"
#include "protocol/LatencyProbe.h"

void CaptureTap::OnDriverCapture(const char* data, int length, CaptureScope scope) {
    const int64_t capturedAtNs = CPacket::FrameTimeNs();
    if (scope != CaptureScope::Test) {
        meter.CountDatagram(data, length, capturedAtNs, scope);
        return;
    }
    // Ahead of the meter: a round trip echoed before a period's end is in
    // once the meter's report, which waits until the capture has handed
    // over a datagram stamped past that end, takes the period's median.
    if (length >= 40)
        flowRtt.OnDatagram(data, length, capturedAtNs, LeavesThisHost(data));
    // The probes and their echoes, to time them by the kernel's stamps.
    constexpr int kHeaders = LatencyProbe::kIpBytes - LatencyProbe::kSize;
    bool leaving = false;
    if (IsProbeDatagram(data, length, leaving))
        prober.OnCaptured(data + kHeaders, LatencyProbe::kSize, leaving, capturedAtNs);
    meter.CountDatagram(data, length, capturedAtNs);
}

void CaptureTap::SetPeers(const std::string& local, const std::string& nodeAddress) {
    captureAddress = inet_addr(local.c_str());
    probedNodeAddress = inet_addr(nodeAddress.c_str());
}

void CaptureTap::FollowTestFlow(bool streamTest, const std::string& nodeAddress, uint16_t nodePort,
                                uint64_t series) {
    // One connection per series: where its segments enter this host's stack
    // carries over from test to test.
    if (streamTest)
        flowRtt.Follow(captureAddress, inet_addr(nodeAddress.c_str()), nodePort, series);
    else
        flowRtt.StopFollowing();
}

uint32_t CaptureTap::SourceOf(const char* data) {
    uint32_t source;
    std::memcpy(&source, data + 12, sizeof source);
    return source;
}

bool CaptureTap::LeavesThisHost(const char* data) const {
    return SourceOf(data) == captureAddress.load(std::memory_order_relaxed);
}

bool CaptureTap::IsProbeDatagram(const char* data, int length, bool& leaving) const {
    constexpr uint8_t kUdpProtocol = 17;
    if (length != LatencyProbe::kIpBytes || static_cast<uint8_t>(data[0]) != 0x45 ||
        static_cast<uint8_t>(data[9]) != kUdpProtocol)
        return false;
    const uint32_t source = SourceOf(data);
    uint32_t destination;
    std::memcpy(&destination, data + 16, sizeof destination);
    const uint32_t node = probedNodeAddress.load(std::memory_order_relaxed);
    const uint32_t own = captureAddress.load(std::memory_order_relaxed);
    leaving = source == own;
    return (source == own && destination == node) || (source == node && destination == own);
}
