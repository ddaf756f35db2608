// A captured frame of any supported link type, from link header to meter:
// the datagram found in it, handed on as the capture hands it (exactly the
// readable bytes, so that any read past them is caught), decoded, judged
// by every filter and counted.
//
// Every verdict is compared with the filter's algorithm worked on the
// decoded address texts, which the filter's byte comparisons must agree
// with, also for filters made from the datagram itself.
//
// IPv6 frames go to their decoder, whose reading stays inside the bytes it
// is handed and whose figures agree with them, and to the fragments' table;
// then, as the capture hands them on, through the meter (filter verdicts,
// segment rule, watched sources), the flow RTT tracker and DatagramEnds.
//
// Input: one byte choosing the link type, two bytes (big-endian) that the
// frame was longer on the wire than captured, one byte choosing the rules
// of the datagram's own filter, then the captured frame.
#include <pcap/dlt.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "measure/CPacket.h"
#include "measure/DatagramEnds.h"
#include "measure/FlowRttTracker.h"
#include "measure/HeaderDecoding.h"
#include "measure/Ipv6Datagram.h"
#include "measure/Ipv6FragmentFlows.h"
#include "measure/LinkHeader.h"
#include "measure/TrafficFilter.h"
#include "measure/TrafficMeter.h"
#include "toolkit/IpAddress.h"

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

constexpr const char* kLocal6 = "2001:db8::1";
constexpr const char* kPeer6 = "2001:db8::2";

std::vector<TrafficFilter> MakeIpv6Filters() {
    std::vector<TrafficFilter> filters = MakeFilters();
    filters[0].SetLocalAddress(kLocal6);
    return filters;
}

struct Path {
    std::vector<TrafficFilter> filters = MakeFilters();
    TrafficMeter meter{IgnoreReport};
    // The IPv6 datagrams' meter, seen from an IPv6 address, watching its
    // peer; the flow between the two followed.
    std::vector<TrafficFilter> ipv6Filters = MakeIpv6Filters();
    TrafficMeter ipv6Meter{IgnoreReport};
    FlowRttTracker flowRtt;
    DatagramEnds ends{*IpAddress::Parse(kLocal6), *IpAddress::Parse(kPeer6)};
    // A period far longer than any run: the meter counts and never reports.
    Path() {
        meter.Start(24u * 3600u * 1000u, filters);
        ipv6Meter.WatchSource(1, *IpAddress::Parse(kPeer6));
        ipv6Meter.Start(24u * 3600u * 1000u, ipv6Filters);
        flowRtt.Follow(*IpAddress::Parse(kLocal6), *IpAddress::Parse(kPeer6), 20000);
    }
};

Path& ThePath() {
    static Path path;
    return path;
}

// The filter's verdict as its algorithm reads on the address texts.
bool ReferenceMatch(const TrafficFilter& filter, const char* data, int length) {
    if (length <= 20) {
        return false;
    }
    const IpHeaderInfo ip = DecodeIpHeader(data);
    const bool arriving = filter.LocalAddress() == ip.destinationAddress;
    if (filter.MatchAddress(arriving ? ip.sourceAddress : ip.destinationAddress) == 0) {
        return false;
    }
    if (length <= 28) {
        return false;
    }
    const UdpHeaderInfo ports = DecodeUdpHeader(data + 20);
    const int peerPort = arriving ? ports.sourcePort : ports.destinationPort;
    return filter.MatchPort(static_cast<uint16_t>(peerPort)) != 0;
}

// Rules about the datagram's own addresses and ports, and a local address
// that is one of them, written with a leading zero (never equal to a
// decoded text) or empty, as `choice` says.
TrafficFilter OwnFilter(const char* data, uint8_t choice) {
    const IpHeaderInfo ip = DecodeIpHeader(data);
    const UdpHeaderInfo ports = DecodeUdpHeader(data + 20);
    TrafficFilter filter;
    std::string local = (choice & 1) ? ip.destinationAddress : ip.sourceAddress;
    if (choice & 2) {
        local = "0" + local;
    }
    if (choice & 4) {
        local.clear();
    }
    filter.SetLocalAddress(local);
    // One of the two addresses, its last octets as wildcards.
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const int from = (choice & 8) ? 12 : 16;
    const int wildcards = (choice >> 4) & 3;
    std::string pattern;
    for (int i = 0; i < 4; ++i) {
        pattern += i > 0 ? "." : "";
        pattern += i >= 4 - wildcards ? "*" : std::to_string(bytes[from + i]);
    }
    const uint8_t verdict = (choice & 0x80) ? 0 : 1;
    filter.AddAddressRule(pattern, verdict);
    filter.AddAddressRule("*.*.*.*", verdict ^ 1);
    const int port = (choice & 0x40) ? ports.sourcePort : ports.destinationPort;
    filter.AddPortRule(static_cast<uint16_t>(port), verdict);
    filter.AddPortRule(0, verdict ^ 1);
    return filter;
}

void CheckVerdicts(const TrafficFilter& filter, const char* data, int length) {
    const bool matched = filter.MatchDatagram(data, length);
    Require(matched == ReferenceMatch(filter, data, length),
            "the verdict is the one the address texts give");
    if (matched) {
        Require(length > 28, "a matched datagram is longer than 28 bytes");
        Require(filter.IsArriving(data) ==
                    (filter.LocalAddress() == DecodeIpHeader(data).destinationAddress),
                "arriving means addressed to the local address text");
    }
}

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

// What an IPv6 capture must keep of each datagram: the longest chain the
// decoder follows and the longest TCP header.
constexpr size_t kIpv6Snapshot = Ipv6Datagram::kMaxHeaderBytes + 60;

unsigned Be16(const char* p) {
    return static_cast<uint8_t>(p[0]) * 256u + static_cast<uint8_t>(p[1]);
}

void CheckIpv6(int linkType, const unsigned char* frame, uint32_t captured, uint32_t wireLength) {
    static Ipv6FragmentFlows flows;
    LinkDatagram datagram{};
    if (!FindIpv6Datagram(linkType, frame, captured, wireLength, &datagram)) {
        return;
    }
    Require((datagram.data[0] >> 4) == 6, "the datagram is IPv6");
    Require(datagram.length > 0 && datagram.captured > 0, "the datagram has bytes");
    // Exactly the readable bytes, on the heap, so that a read past them is
    // caught.
    const size_t readable = std::min<size_t>({datagram.length, datagram.captured, kIpv6Snapshot});
    auto handed = std::make_unique<char[]>(readable);
    std::memcpy(handed.get(), datagram.data, readable);
    Ipv6Datagram d{};
    const Ipv6Datagram::Verdict verdict =
        Ipv6Datagram::Decode(handed.get(), static_cast<int>(readable), datagram.length, &d);
    if (verdict != Ipv6Datagram::kDecoded) {
        return;
    }
    Require(d.wireLength >= 40 && d.wireLength <= datagram.length,
            "the wire size is the fixed header at least, and no more than the link carried");
    Require(d.jumbo || d.wireLength == 40 + Be16(handed.get() + 4),
            "a datagram that is no jumbogram has the size its payload length says");
    Require(d.extensionHeaders <= Ipv6Datagram::kMaxExtensionHeaders, "the chain is bounded");
    if (d.upperOffset == -1) {
        Require(d.IsLaterFragment() && !d.hasPorts, "only a later fragment has no upper header");
    } else {
        Require(d.upperOffset >= 40 && d.upperOffset <= Ipv6Datagram::kMaxHeaderBytes,
                "the upper header starts within the chain's bounds");
        Require(d.upperOffset <= static_cast<int>(readable),
                "the upper header starts in the bytes");
    }
    if (d.hasPorts) {
        const int need = d.upperProtocol == 6 ? 20 : 8;
        Require(d.upperOffset + need <= static_cast<int>(readable) &&
                    d.upperOffset + need <= static_cast<int>(d.wireLength),
                "the ports' header is inside the bytes and the datagram");
        Require(d.sourcePort == Be16(handed.get() + d.upperOffset) &&
                    d.destinationPort == Be16(handed.get() + d.upperOffset + 2),
                "the ports are the upper header's");
    }
    const bool later = d.IsLaterFragment();
    const bool hadPorts = d.hasPorts;
    const bool resolved = flows.Resolve(&d);
    Require(resolved == d.hasPorts, "Resolve says whether there are ports");
    Require(later || resolved == hadPorts, "only later fragments are given ports");
    for (const TrafficFilter& filter : ThePath().ipv6Filters) {
        [[maybe_unused]] const bool matched = filter.MatchIpv6Datagram(d, true);
    }
}

// The datagram as the capture hands it on: min(length, snapshot) readable
// bytes, zero past what was captured; through everything that counts.
void CountIpv6(int linkType, const unsigned char* frame, uint32_t captured, uint32_t wireLength) {
    LinkDatagram datagram{};
    if (!FindIpv6Datagram(linkType, frame, captured, wireLength, &datagram))
        return;
    const int length = static_cast<int>(datagram.length);
    const size_t readable = std::min<size_t>(datagram.length, CPacket::kIpv6SnapshotBytes);
    auto handed = std::make_unique<char[]>(readable);
    const size_t copied = std::min<size_t>(readable, datagram.captured);
    std::memcpy(handed.get(), datagram.data, copied);
    std::memset(handed.get() + copied, 0, readable - copied);
    Require(CPacket::ReadableBytes(handed.get(), length) == static_cast<int>(readable),
            "the readable bytes are the capture's");
    Path& path = ThePath();
    path.ipv6Meter.CountDatagram(handed.get(), length, 1);
    const DatagramEnds::Way way = path.ends.Of(handed.get(), length);
    Require(way == DatagramEnds::Way::None || length >= 40, "only whole headers are read");
    path.flowRtt.OnDatagram(handed.get(), length, 1'800'000'000'000'000'000,
                            path.ends.FromLocal(handed.get(), length));
    const int payloadAt = DatagramEnds::PlainUdpPayloadOffset(handed.get(), length);
    Require(payloadAt == -1 || payloadAt == 48, "a plain IPv6 UDP payload starts at 48");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Path& path = ThePath();
    if (size < 4) {
        return 0;
    }
    const int linkType = kLinkTypes[data[0] % std::size(kLinkTypes)];
    const uint32_t beyond = data[1] * 256u + data[2];
    const uint8_t rules = data[3];
    const unsigned char* frame = data + 4;
    const auto captured = static_cast<uint32_t>(size - 4);
    const uint32_t wireLength = captured + beyond;

    LinkDatagram datagram{};
    if (!FindIpv4Datagram(linkType, frame, captured, wireLength, &datagram)) {
        CheckIpv6(linkType, frame, captured, wireLength);
        CountIpv6(linkType, frame, captured, wireLength);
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
        CheckVerdicts(filter, handed.get(), length);
    }
    if (length >= 28) {
        CheckVerdicts(OwnFilter(handed.get(), rules), handed.get(), length);
    }
    path.meter.CountDatagram(handed.get(), length);
    return 0;
}
