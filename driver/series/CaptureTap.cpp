#include "CaptureTap.h"

#include <arpa/inet.h>

#include "LatencyProber.h"
#include "measure/CPacket.h"
#include "measure/TrafficMeter.h"
#include "protocol/LatencyProbe.h"

namespace {

// An address the engine was given as text (the Client IP, the node's
// address once looked up), of either family. A text that the strict reader
// refuses but the socket layer took, such as an IPv4 part with a leading
// zero, is read as the socket layer reads it.
IpAddress AddressOf(const std::string& text) {
    if (std::optional<IpAddress> address = IpAddress::Parse(text))
        return *address;
    return IpAddress::V4(ntohl(inet_addr(text.c_str())));
}

}  // namespace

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
        flowRtt.OnDatagram(data, length, capturedAtNs, ends.FromLocal(data, length));
    // The probes and their echoes, to time them by the kernel's stamps.
    bool leaving = false;
    int payloadAt = 0;
    if (IsProbeDatagram(data, length, leaving, payloadAt))
        prober.OnCaptured(data + payloadAt, LatencyProbe::kSize, leaving, capturedAtNs);
    meter.CountDatagram(data, length, capturedAtNs);
}

void CaptureTap::SetPeers(const std::string& local, const std::string& nodeAddress) {
    captureAddress = AddressOf(local);
    ends = DatagramEnds(captureAddress, AddressOf(nodeAddress));
}

void CaptureTap::FollowTestFlow(bool streamTest, const std::string& nodeAddress, uint16_t nodePort,
                                uint64_t series) {
    // One connection per series: where its segments enter this host's stack
    // carries over from test to test.
    if (streamTest)
        flowRtt.Follow(captureAddress, AddressOf(nodeAddress), nodePort, series);
    else
        flowRtt.StopFollowing();
}

bool CaptureTap::IsProbeDatagram(const char* data, int length, bool& leaving,
                                 int& payloadAt) const {
    payloadAt = DatagramEnds::PlainUdpPayloadOffset(data, length);
    if (payloadAt < 0 || length - payloadAt != LatencyProbe::kSize)
        return false;
    const DatagramEnds::Way way = ends.Of(data, length);
    leaving = way == DatagramEnds::Way::Leaving;
    return way != DatagramEnds::Way::None;
}
