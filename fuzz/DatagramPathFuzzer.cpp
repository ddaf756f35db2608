// A captured frame of any supported link type, from link header to meter:
// the datagram found in it, handed on as the capture hands it (exactly the
// readable bytes, so that any read past them is caught), decoded, judged
// by every filter and counted.
//
// Input: one byte choosing the link type, two bytes (big-endian) that the
// frame was longer on the wire than captured, then the captured frame.
#include <pcap/dlt.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "measure/CPacket.h"
#include "measure/HeaderDecoding.h"
#include "measure/LinkHeader.h"
#include "measure/TrafficFilter.h"
#include "measure/TrafficMeter.h"

namespace {

using fuzzsupport::Require;

constexpr int kLinkTypes[] = {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_RAW,
                              DLT_IPV4,   DLT_NULL,      DLT_LOOP};

std::vector<TrafficFilter> MakeFilters() {
    std::vector<TrafficFilter> filters(3);
    // As both programs measure: everything, seen from the local address.
    filters[0].AddAddressRule("*.*.*.*", 1);
    filters[0].AddPortRule(0, 1);
    filters[0].SetLocalAddress("198.18.0.1");
    // Rules that refuse and accept in turn.
    filters[1].AddAddressRule("198.18.*.*", 1);
    filters[1].AddAddressRule("10.0.0.5", 0);
    filters[1].AddAddressRule("*.*.*.*", 1);
    filters[1].AddPortRule(20000, 1);
    filters[1].AddPortRule(80, 0);
    filters[1].AddPortRule(0, 1);
    filters[1].SetLocalAddress("10.0.0.1");
    // No local address: every datagram judged by its destination.
    filters[2].AddAddressRule("1.2.3.*", 1);
    filters[2].AddPortRule(53, 1);
    return filters;
}

void IgnoreReport(int, float, float) {}

struct Path {
    std::vector<TrafficFilter> filters = MakeFilters();
    TrafficMeter meter{IgnoreReport};
    // A period far longer than any run: the meter counts and never reports.
    Path() { meter.Start(24u * 3600u * 1000u, filters); }
};

void Decode(const char* data, int length) {
    if (length < 20) {
        return;
    }
    const IpHeaderInfo ip = DecodeIpHeader(data);
    Require(std::strlen(ip.sourceAddress) <= 15 && std::strlen(ip.destinationAddress) <= 15,
            "decoded addresses are dotted quads");
    if (length >= 40) {
        [[maybe_unused]] const TcpHeaderInfo tcp = DecodeTcpHeader(data + 20);
    }
    if (length >= 28) {
        [[maybe_unused]] const UdpHeaderInfo udp = DecodeUdpHeader(data + 20);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Path path;
    if (size < 3) {
        return 0;
    }
    const int linkType = kLinkTypes[data[0] % std::size(kLinkTypes)];
    const uint32_t beyond = data[1] * 256u + data[2];
    const unsigned char* frame = data + 3;
    const auto captured = static_cast<uint32_t>(size - 3);
    const uint32_t wireLength = captured + beyond;

    LinkDatagram datagram{};
    if (!FindIpv4Datagram(linkType, frame, captured, wireLength, &datagram)) {
        return 0;
    }
    const auto offset = static_cast<uint32_t>(datagram.data - frame);
    Require(datagram.data >= frame && offset < captured, "the datagram starts inside the frame");
    Require(datagram.captured == captured - offset, "the datagram runs to the frame's end");
    Require(datagram.length > 0 && datagram.length <= wireLength - offset,
            "the datagram is no longer than the frame on the wire");
    Require((datagram.data[0] >> 4) == 4, "the datagram is IPv4");

    // What the capture endpoint hands on: min(length, snapshot) readable
    // bytes, zero past what was captured.
    const int length = static_cast<int>(datagram.length);
    const size_t readable = std::min<size_t>(datagram.length, CPacket::kSnapshotBytes);
    auto handed = std::make_unique<char[]>(readable);
    const size_t copied = std::min<size_t>(readable, datagram.captured);
    std::memcpy(handed.get(), datagram.data, copied);
    std::memset(handed.get() + copied, 0, readable - copied);

    Decode(handed.get(), length);
    for (const TrafficFilter& filter : path.filters) {
        if (filter.MatchDatagram(handed.get(), length)) {
            Require(length > 28, "a matched datagram is longer than 28 bytes");
            [[maybe_unused]] const bool arriving = filter.IsArriving(handed.get());
        }
    }
    path.meter.CountDatagram(handed.get(), length);
    return 0;
}
