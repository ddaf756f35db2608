// Cost of accounting one captured datagram, on a mix like a TCP test's
// traffic: full data segments one way, acknowledgements the other, some UDP
// load, and short datagrams that the filter refuses; the same with the data
// merged and split by offloads, which the meter counts per wire segment. And
// what timing the test's TCP flow by its timestamps adds to it. And the
// capture thread's whole path per frame, with and without telling the test's
// datagrams from other traffic, and the kernel program that makes that cheap.
// And decoding IPv6 datagrams through their extension headers against
// decoding IPv4 ones. Each path that counts takes IPv4 or IPv6 datagrams
// (argument "ipv6"): the same mix with IPv6 headers, 20 bytes longer.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <linux/filter.h>
#include <pcap/pcap.h>

#include <algorithm>

#include "measure/CPacket.h"
#include "measure/FlowRttTracker.h"
#include "measure/HeaderDecoding.h"
#include "measure/Ipv6Datagram.h"
#include "measure/Ipv6FragmentFlows.h"
#include "measure/LinkHeader.h"
#include "measure/ScopeFilter.h"
#include "measure/TrafficMeter.h"
#include "toolkit/IpAddress.h"

namespace {

constexpr const char* kLocal = "198.18.0.2";
constexpr const char* kPeer = "198.18.0.1";
constexpr const char* kLocal6 = "2001:db8::2";
constexpr const char* kPeer6 = "2001:db8::1";

struct Datagram {
    std::array<char, CPacket::kIpv6SnapshotBytes> bytes{};
    int length = 0;
};

// The IPv6 counterpart of Make (an IPv4 length; the datagram is 20 bytes
// longer, a failed receive stays one).
Datagram Make6(const char* source, const char* destination, int protocol, int ipv4Length) {
    Datagram d;
    auto* b = reinterpret_cast<unsigned char*>(d.bytes.data());
    const int length = ipv4Length > 0 ? ipv4Length + 20 : ipv4Length;
    b[0] = 0x60;
    b[4] = static_cast<unsigned char>((length - 40) >> 8);
    b[5] = static_cast<unsigned char>(length - 40);
    b[6] = static_cast<unsigned char>(protocol);
    b[7] = 64;
    inet_pton(AF_INET6, source, b + 8);
    inet_pton(AF_INET6, destination, b + 24);
    const bool fromLocal = std::strcmp(source, kLocal6) == 0;
    const uint16_t localPort = 41000, peerPort = 20000;
    const uint16_t sourcePort = fromLocal ? localPort : peerPort;
    const uint16_t destinationPort = fromLocal ? peerPort : localPort;
    b[40] = sourcePort >> 8;
    b[41] = sourcePort & 0xFF;
    b[42] = destinationPort >> 8;
    b[43] = destinationPort & 0xFF;
    if (protocol == 6) {
        b[52] = 0x50;
        b[53] = 0x10;
    }
    d.length = length;
    return d;
}

Datagram Make(const char* source, const char* destination, int protocol, int length) {
    Datagram d;
    auto* b = reinterpret_cast<unsigned char*>(d.bytes.data());
    b[0] = 0x45;
    b[2] = static_cast<unsigned char>(length >> 8);
    b[3] = static_cast<unsigned char>(length);
    b[9] = static_cast<unsigned char>(protocol);
    inet_pton(AF_INET, source, b + 12);
    inet_pton(AF_INET, destination, b + 16);
    const bool fromLocal = std::strcmp(source, kLocal) == 0;
    const uint16_t localPort = 41000, peerPort = 20000;
    const uint16_t sourcePort = fromLocal ? localPort : peerPort;
    const uint16_t destinationPort = fromLocal ? peerPort : localPort;
    b[20] = sourcePort >> 8;
    b[21] = sourcePort & 0xFF;
    b[22] = destinationPort >> 8;
    b[23] = destinationPort & 0xFF;
    if (protocol == 6) {
        b[32] = 0x50;
        b[33] = 0x10;
    }
    d.length = length;
    return d;
}

// 4096 datagrams: 55 % TCP data, 25 % ACKs, 15 % UDP load, 5 % refused
// (IPv6: 5 % under a header, or failed receives).
std::vector<Datagram> Mix(bool ipv6 = false) {
    std::mt19937 random(3);
    std::vector<Datagram> mix;
    auto make = [ipv6](bool fromPeer, int protocol, int length) {
        return ipv6 ? Make6(fromPeer ? kPeer6 : kLocal6, fromPeer ? kLocal6 : kPeer6, protocol,
                            length)
                    : Make(fromPeer ? kPeer : kLocal, fromPeer ? kLocal : kPeer, protocol, length);
    };
    for (int i = 0; i < 4096; ++i) {
        const unsigned roll = random() % 100;
        if (roll < 55) {
            mix.push_back(make(true, 6, 1500));
        } else if (roll < 80) {
            mix.push_back(make(false, 6, 52));
        } else if (roll < 95) {
            mix.push_back(make(false, 17, 1028));
        } else {
            Datagram refused = make(true, 17, roll % 2 ? 28 : -1);
            if (ipv6 && refused.length > 0)
                refused.length = 39;
            mix.push_back(refused);
        }
    }
    return mix;
}

std::vector<TrafficFilter> ProgramFilters(bool ipv6 = false) {
    TrafficFilter filter;
    filter.AddAddressRule("*.*.*.*", 1);
    filter.AddPortRule(0, 1);
    filter.SetLocalAddress(ipv6 ? kLocal6 : kLocal);
    return {filter};
}

void IgnoreReport(int, float, float) {}

// Argument: how many sources the meter watches (a node serving that many
// drivers). With two, one is the peer of the mix's arrivals, the other a
// driver that sends nothing.
void BM_CountDatagram(benchmark::State& state) {
    const bool ipv6 = state.range(1) != 0;
    const std::vector<Datagram> mix = Mix(ipv6);
    const std::vector<TrafficFilter> filters = ProgramFilters(ipv6);
    TrafficMeter meter(IgnoreReport);
    const char* watched[] = {kPeer, "198.18.0.3"};
    const char* watched6[] = {kPeer6, "2001:db8::3"};
    for (int slot = 0; slot < state.range(0); ++slot) {
        if (ipv6)
            meter.WatchSource(slot, *IpAddress::Parse(watched6[slot % 2]));
        else
            meter.WatchSource(slot, inet_addr(watched[slot % 2]));
    }
    meter.Start(1000, filters);
    // Stamps a capture would give: rising, a few tens of nanoseconds apart.
    int64_t stampNs = meter.OpenPeriodEndNs() - 900'000'000;
    size_t i = 0;
    for (auto _ : state) {
        const Datagram& d = mix[i++ & (mix.size() - 1)];
        meter.CountDatagram(d.bytes.data(), d.length, stampNs += 20);
    }
    meter.Stop(true);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountDatagram)->ArgNames({"watched", "ipv6"})->ArgsProduct({{0, 2}, {0, 1}});

// A TCP segment of the mix's connection with timestamps (a 32-byte TCP
// header), or its SYN announcing an MSS of 1460.
Datagram TcpSegment(const char* source, const char* destination, int payload, bool syn) {
    const int header = syn ? 44 : 52;
    Datagram d = Make(source, destination, 6, header + payload);
    auto* b = reinterpret_cast<unsigned char*>(d.bytes.data());
    if (syn) {
        b[32] = 0x60;
        b[33] = 0x02;
        const unsigned char mss[] = {2, 4, 0x05, 0xB4};
        std::memcpy(b + 40, mss, sizeof mss);
    } else {
        b[32] = 0x80;
        const unsigned char timestamps[] = {1, 1, 8, 10};
        std::memcpy(b + 40, timestamps, sizeof timestamps);
    }
    return d;
}

// BM_CountDatagram's mix as the capture sees it with offloads, the
// connection's handshake seen first: its data arrive merged by receive
// offload into datagrams of `segments` segments each (1: none merged, as
// without offloads), and go out in sends as long. Argument: segments.
void BM_CountOffloaded(benchmark::State& state) {
    const int segments = static_cast<int>(state.range(0));
    std::mt19937 random(3);
    std::vector<Datagram> mix;
    for (int i = 0; i < 4096; ++i) {
        const unsigned roll = random() % 100;
        if (roll < 45)
            mix.push_back(TcpSegment(kPeer, kLocal, segments * 1448, false));
        else if (roll < 55)
            mix.push_back(TcpSegment(kLocal, kPeer, segments * 1448, false));
        else if (roll < 80)
            mix.push_back(TcpSegment(kLocal, kPeer, 0, false));
        else if (roll < 95)
            mix.push_back(Make(kLocal, kPeer, 17, 1028));
        else
            mix.push_back(Make(kPeer, kLocal, 17, roll % 2 ? 28 : -1));
    }
    const std::vector<TrafficFilter> filters = ProgramFilters();
    TrafficMeter meter(IgnoreReport);
    meter.Start(1000, filters);
    int64_t stampNs = meter.OpenPeriodEndNs() - 900'000'000;
    for (const Datagram& syn :
         {TcpSegment(kLocal, kPeer, 0, true), TcpSegment(kPeer, kLocal, 0, true)})
        meter.CountDatagram(syn.bytes.data(), syn.length, stampNs += 20);
    size_t i = 0;
    for (auto _ : state) {
        const Datagram& d = mix[i++ & (mix.size() - 1)];
        meter.CountDatagram(d.bytes.data(), d.length, stampNs += 20);
    }
    meter.Stop(true);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountOffloaded)->ArgName("segments")->Arg(1)->Arg(45);

// The same verdicts taken the way the texts describe them: decode, format
// the address texts, compare and parse them back. The reference that
// BM_CountDatagram's byte comparisons are measured against.
void BM_TextPathVerdict(benchmark::State& state) {
    const std::vector<Datagram> mix = Mix();
    const TrafficFilter filter = ProgramFilters()[0];
    size_t i = 0;
    float counted = 0;
    for (auto _ : state) {
        const Datagram& d = mix[i++ & (mix.size() - 1)];
        if (d.length <= 28)
            continue;
        const IpHeaderInfo ip = DecodeIpHeader(d.bytes.data());
        const bool arriving = filter.LocalAddress() == ip.destinationAddress;
        const char* peer = arriving ? ip.sourceAddress : ip.destinationAddress;
        if (filter.MatchAddress(peer) == 0)
            continue;
        const UdpHeaderInfo ports = DecodeUdpHeader(d.bytes.data() + 20);
        if (filter.MatchPort(arriving ? ports.sourcePort : ports.destinationPort) == 0)
            continue;
        counted += static_cast<float>(d.length);
    }
    benchmark::DoNotOptimize(counted);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextPathVerdict);

void BM_MatchDatagram(benchmark::State& state) {
    const std::vector<Datagram> mix = Mix();
    const TrafficFilter filter = ProgramFilters()[0];
    size_t i = 0;
    for (auto _ : state) {
        const Datagram& d = mix[i++ & (mix.size() - 1)];
        benchmark::DoNotOptimize(filter.MatchDatagram(d.bytes.data(), d.length));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchDatagram);

// One flow's traffic for the round-trip timer: a TCP upload (two data
// segments leaving for each acknowledgement arriving) with or without the
// timestamp option, or UDP load the same way.
enum FlowMixKind { kTcpTimestamps = 0, kTcpPlain = 1, kUdpLoad = 2 };

struct FlowDatagram {
    Datagram datagram;
    bool leaving = false;
    uint32_t tick = 0;  // of the sender's 1 ms timestamp clock, in the mix
};

// 4096 datagrams, 33 ms of a gigabit upload: the timestamp clock ticks 33
// times in it.
constexpr uint32_t kTicksPerMix = 33;
// Acknowledgements echo the value sent this many ticks earlier.
constexpr uint32_t kRoundTripTicks = 20;

std::vector<FlowDatagram> FlowMix(int kind) {
    std::vector<FlowDatagram> mix(4096);
    for (size_t i = 0; i < mix.size(); ++i) {
        FlowDatagram& f = mix[i];
        f.leaving = i % 3 != 2;
        f.tick = static_cast<uint32_t>(i * kTicksPerMix / mix.size());
        const char* source = f.leaving ? kLocal : kPeer;
        const char* destination = f.leaving ? kPeer : kLocal;
        if (kind == kUdpLoad) {
            f.datagram = Make(source, destination, 17, 1028);
            continue;
        }
        const bool timestamps = kind == kTcpTimestamps;
        const int header = timestamps ? 52 : 40;
        f.datagram = Make(source, destination, 6, f.leaving ? header + 1448 : header);
        if (timestamps) {
            auto* b = reinterpret_cast<unsigned char*>(f.datagram.bytes.data());
            b[32] = 0x80;  // 32-byte TCP header: NOP, NOP, timestamps
            b[40] = 1;
            b[41] = 1;
            b[42] = 8;
            b[43] = 10;
        }
    }
    return mix;
}

inline void StoreValue(char* at, uint32_t value) {
    const uint32_t wire = htonl(value);
    std::memcpy(at, &wire, sizeof wire);
}

// Argument: the FlowMixKind. kTrack: whether the flow's round trips are
// timed besides, in front of the meter as the driver's capture callback
// does. Both variants write the mix's timestamp values afresh in every pass
// (the timer would take a value seen in an earlier pass for a repeat), so
// that they differ by the timer alone.
template <bool kTrack>
void BM_FlowRtt(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    std::vector<FlowDatagram> mix = FlowMix(kind);
    const std::vector<TrafficFilter> filters = ProgramFilters();
    TrafficMeter meter(IgnoreReport);
    meter.Start(1000, filters);
    FlowRttTracker tracker;
    tracker.Follow(inet_addr(kLocal), inet_addr(kPeer), 20000);
    int64_t stampNs = meter.OpenPeriodEndNs() - 900'000'000;
    // Crosses the wrap of the 32-bit values a few passes in.
    uint32_t passBase = 0xFFFFFF00;
    const size_t mask = mix.size() - 1;
    size_t i = 0;
    for (auto _ : state) {
        const size_t index = i++ & mask;
        passBase += index == 0 ? kTicksPerMix : 0;
        FlowDatagram& f = mix[index];
        if (kind == kTcpTimestamps) {
            const uint32_t value = passBase + f.tick;
            StoreValue(f.datagram.bytes.data() + 44, value);
            StoreValue(f.datagram.bytes.data() + 48, value - kRoundTripTicks);
        }
        stampNs += 20;
        if (kTrack) {
            tracker.OnDatagram(f.datagram.bytes.data(), f.datagram.length, stampNs, f.leaving);
            // The meter's thread takes a median once a period.
            if ((i & 0xFFFF) == 0)
                benchmark::DoNotOptimize(tracker.TakeMedianMs(stampNs));
        }
        meter.CountDatagram(f.datagram.bytes.data(), f.datagram.length, stampNs);
    }
    meter.Stop(true);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_FlowRtt, false)
    ->ArgName("mix")
    ->Arg(kTcpTimestamps)
    ->Arg(kTcpPlain)
    ->Arg(kUdpLoad);
BENCHMARK_TEMPLATE(BM_FlowRtt, true)
    ->ArgName("mix")
    ->Arg(kTcpTimestamps)
    ->Arg(kTcpPlain)
    ->Arg(kUdpLoad);

}  // namespace

BENCHMARK_MAIN();

namespace {

// The mix as the kernel hands it over on Ethernet: link header, then the
// datagram cut to the capture's snapshot.
struct Frame {
    std::array<unsigned char, 14 + CPacket::kIpv6SnapshotBytes> bytes{};
    uint32_t captured = 0;
    uint32_t wire = 0;
};

// Cut as the kernel's program cuts the test's datagrams: 184 bytes of an
// IPv4 frame, 420 of an IPv6 one.
std::vector<Frame> EthernetMix(bool ipv6 = false) {
    std::vector<Frame> frames;
    for (const Datagram& d : Mix(ipv6)) {
        Frame frame;
        frame.bytes[12] = ipv6 ? 0x86 : 0x08;
        frame.bytes[13] = ipv6 ? 0xDD : 0x00;
        std::memcpy(frame.bytes.data() + 14, d.bytes.data(), d.bytes.size());
        const uint32_t length = d.length > 0 ? static_cast<uint32_t>(d.length) : (ipv6 ? 40 : 20);
        frame.wire = 14 + length;
        const uint32_t cut = 64 + (ipv6 ? CPacket::kIpv6SnapshotBytes : CPacket::kSnapshotBytes);
        frame.captured = std::min<uint32_t>({frame.wire, cut, uint32_t(frame.bytes.size())});
        frames.push_back(frame);
    }
    return frames;
}

// The capture thread's work per test datagram, from the frame the kernel
// kept to the meter: finding the datagram (IPv4 first, then IPv6, as
// CPacket::OnFrame does), the copy into the snapshot and the count.
// Argument classify 1 adds reading the datagram's class from its cut and
// handing it on, as the capture does now; 0 leaves that out.
void BM_CapturePath(benchmark::State& state) {
    const bool ipv6 = state.range(1) != 0;
    const std::vector<Frame> frames = EthernetMix(ipv6);
    const std::vector<TrafficFilter> filters = ProgramFilters(ipv6);
    const bool classify = state.range(0) != 0;
    TrafficMeter meter(IgnoreReport);
    meter.Start(1000, filters);
    int64_t stampNs = meter.OpenPeriodEndNs() - 900'000'000;
    alignas(8) char snapshot[CPacket::kIpv6SnapshotBytes];
    size_t i = 0;
    for (auto _ : state) {
        const Frame& frame = frames[i++ & (frames.size() - 1)];
        LinkDatagram datagram;
        CaptureScope scope = CaptureScope::Test;
        uint32_t room = CPacket::kSnapshotBytes;
        if (FindIpv4Datagram(DLT_EN10MB, frame.bytes.data(), frame.captured, frame.wire,
                             &datagram)) {
            if (classify && !ScopeFilter::ScopeOf(datagram.captured, datagram.length, &scope))
                continue;
        } else if (FindIpv6Datagram(DLT_EN10MB, frame.bytes.data(), frame.captured, frame.wire,
                                    &datagram)) {
            if (classify && !ScopeFilter::ScopeOfIpv6(datagram.captured, datagram.length, &scope))
                continue;
            room = CPacket::kIpv6SnapshotBytes;
        } else {
            continue;
        }
        const uint32_t copied =
            std::min<uint32_t>(std::min(datagram.captured, datagram.length), room);
        std::memcpy(snapshot, datagram.data, copied);
        std::memset(snapshot + copied, 0, room - copied);
        benchmark::DoNotOptimize(scope);
        meter.CountDatagram(snapshot, static_cast<int>(datagram.length), stampNs += 20, scope);
    }
    meter.Stop(true);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CapturePath)->ArgNames({"classify", "ipv6"})->ArgsProduct({{0, 1}, {0, 1}});

// How many instructions a classic BPF program runs on a frame: the kernel's
// cost is that many steps (its JIT makes each cheap). Loads of ancillary
// data read 0 (a frame to this host: "outbound" is false).
int InstructionsRun(const bpf_program& program, const unsigned char* frame, uint32_t length) {
    uint32_t a = 0, x = 0, memory[BPF_MEMWORDS] = {};
    int run = 0;
    auto load = [&](uint32_t at, int size, bool* ok) -> uint32_t {
        if (at >= static_cast<uint32_t>(SKF_AD_OFF))
            return 0;
        if (at + size > length) {
            *ok = false;
            return 0;
        }
        uint32_t value = 0;
        for (int i = 0; i < size; ++i)
            value = value << 8 | frame[at + i];
        return value;
    };
    for (u_int pc = 0; pc < program.bf_len; ++pc) {
        const bpf_insn& insn = program.bf_insns[pc];
        ++run;
        const int size = BPF_SIZE(insn.code) == BPF_W ? 4 : BPF_SIZE(insn.code) == BPF_H ? 2 : 1;
        bool ok = true;
        switch (BPF_CLASS(insn.code)) {
            case BPF_RET:
                return run;
            case BPF_LD:
                if (BPF_MODE(insn.code) == BPF_ABS)
                    a = load(insn.k, size, &ok);
                else if (BPF_MODE(insn.code) == BPF_IND)
                    a = load(x + insn.k, size, &ok);
                else if (BPF_MODE(insn.code) == BPF_IMM)
                    a = insn.k;
                else if (BPF_MODE(insn.code) == BPF_MEM)
                    a = memory[insn.k];
                else if (BPF_MODE(insn.code) == BPF_LEN)
                    a = length;
                break;
            case BPF_LDX:
                if (BPF_MODE(insn.code) == BPF_MSH)
                    x = (load(insn.k, 1, &ok) & 0xF) * 4;
                else if (BPF_MODE(insn.code) == BPF_IMM)
                    x = insn.k;
                else if (BPF_MODE(insn.code) == BPF_MEM)
                    x = memory[insn.k];
                else if (BPF_MODE(insn.code) == BPF_LEN)
                    x = length;
                break;
            case BPF_ST:
                memory[insn.k] = a;
                break;
            case BPF_STX:
                memory[insn.k] = x;
                break;
            case BPF_ALU: {
                const uint32_t operand = BPF_SRC(insn.code) == BPF_X ? x : insn.k;
                switch (BPF_OP(insn.code)) {
                    case BPF_ADD:
                        a += operand;
                        break;
                    case BPF_SUB:
                        a -= operand;
                        break;
                    case BPF_AND:
                        a &= operand;
                        break;
                    case BPF_OR:
                        a |= operand;
                        break;
                    case BPF_LSH:
                        a <<= operand;
                        break;
                    case BPF_RSH:
                        a >>= operand;
                        break;
                    case BPF_MUL:
                        a *= operand;
                        break;
                    default:
                        break;
                }
                break;
            }
            case BPF_JMP: {
                if (BPF_OP(insn.code) == BPF_JA) {
                    pc += insn.k;
                    break;
                }
                const uint32_t operand = BPF_SRC(insn.code) == BPF_X ? x : insn.k;
                bool taken = false;
                switch (BPF_OP(insn.code)) {
                    case BPF_JEQ:
                        taken = a == operand;
                        break;
                    case BPF_JGT:
                        taken = a > operand;
                        break;
                    case BPF_JGE:
                        taken = a >= operand;
                        break;
                    case BPF_JSET:
                        taken = (a & operand) != 0;
                        break;
                    default:
                        break;
                }
                pc += taken ? insn.jt : insn.jf;
                break;
            }
            case BPF_MISC:
                if (BPF_MISCOP(insn.code) == BPF_TAX)
                    x = a;
                else
                    a = x;
                break;
        }
        if (!ok)
            return run;  // a load past the frame rejects it
    }
    return run;
}

// The kernel's program per frame, run by libpcap's interpreter (the
// kernel's JIT is faster): the program that only cuts (peers 0, before any
// SetTestPeers) against the one that tells the test (with this many peers)
// from other traffic, for the test's own datagrams of either family (the
// test of that family). Counter "insns": instructions run per frame, the
// same for IPv4 frames of an IPv4 test as before IPv6 was selected (the
// IPv4 parts come first, unchanged); "otherInsns": per frame of other
// traffic of the test's family (to another host, arriving).
void BM_KernelProgram(benchmark::State& state) {
    const bool ipv6 = state.range(1) != 0;
    const std::vector<Frame> frames = EthernetMix(ipv6);
    pcap_t* compiler = pcap_open_dead(DLT_EN10MB, 420);
    ScopeFilter scope;
    std::vector<std::string> peers{ipv6 ? kPeer6 : kPeer};
    for (int extra = 1; extra < state.range(0); ++extra)
        peers.push_back(ipv6 ? "2001:db8:1::" + std::to_string(extra)
                             : "198.18.1." + std::to_string(extra));
    const bool built = state.range(0) > 0
                           ? scope.Build(compiler, ipv6 ? kLocal6 : kLocal, peers, 184, 420)
                           : scope.BuildCut(compiler, 184, 420);
    if (!built) {
        state.SkipWithError(scope.Error().c_str());
        return;
    }
    const bpf_program program = scope.Program();
    double instructions = 0;
    for (const Frame& frame : frames)
        instructions += InstructionsRun(program, frame.bytes.data(), frame.captured);
    Frame other = frames.front();
    const int destination = ipv6 ? 14 + 24 : 14 + 16;
    other.bytes[destination + 1] ^= 0x55;  // to another host
    state.counters["insns"] = instructions / double(frames.size());
    state.counters["otherInsns"] = InstructionsRun(program, other.bytes.data(), other.captured);
    size_t i = 0;
    for (auto _ : state) {
        const Frame& frame = frames[i++ & (frames.size() - 1)];
        benchmark::DoNotOptimize(
            bpf_filter(program.bf_insns, frame.bytes.data(), frame.wire, frame.captured));
    }
    pcap_close(compiler);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KernelProgram)->ArgNames({"peers", "ipv6"})->ArgsProduct({{0, 1, 10}, {0, 1}});

// The IPv4 mix's datagrams through the IPv4 decoders the texts use: the
// header (with its address texts) and the ports. BM_DecodeIpv6's
// counterpart; BM_MatchDatagram is what the meter does instead.
void BM_DecodeIpv4(benchmark::State& state) {
    const std::vector<Datagram> mix = Mix();
    size_t i = 0;
    for (auto _ : state) {
        const Datagram& d = mix[i++ & (mix.size() - 1)];
        if (d.length <= 28)
            continue;
        const IpHeaderInfo ip = DecodeIpHeader(d.bytes.data());
        const UdpHeaderInfo ports = DecodeUdpHeader(d.bytes.data() + ip.headerLength * 4);
        benchmark::DoNotOptimize(ports.sourcePort + ip.protocol);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeIpv4);

// An IPv6 datagram as an IPv6 capture would keep it (the chain's limit and
// the longest TCP header).
struct Datagram6 {
    std::array<char, Ipv6Datagram::kMaxHeaderBytes + 60> bytes{};
    int readable = 0;
    uint32_t length = 0;
};

// The IPv4 mix's shares over IPv6: data, acknowledgements with
// timestamps, UDP load; the last 5 % carry extension headers: hop-by-hop
// and destination options, or a UDP datagram in three fragments.
std::vector<Datagram6> Ipv6Mix() {
    std::mt19937 random(3);
    std::vector<Datagram6> mix;
    auto make = [](int protocol, uint32_t length, const std::vector<uint8_t>& chain,
                   bool arriving) {
        Datagram6 d;
        auto* b = reinterpret_cast<unsigned char*>(d.bytes.data());
        const uint32_t payload = length - 40;
        b[0] = 0x60;
        b[4] = static_cast<unsigned char>(payload >> 8);
        b[5] = static_cast<unsigned char>(payload);
        b[6] = chain.empty() ? static_cast<unsigned char>(protocol) : chain[0];
        inet_pton(AF_INET6, arriving ? "2001:db8::1" : "2001:db8::2", b + 8);
        inet_pton(AF_INET6, arriving ? "2001:db8::2" : "2001:db8::1", b + 24);
        // chain: the first header's type, how many follow, then their bytes.
        const size_t skip = chain.empty() ? 0 : 2;
        std::copy(chain.begin() + static_cast<std::ptrdiff_t>(skip), chain.end(), b + 40);
        const int upper = 40 + static_cast<int>(chain.size() - skip);
        b[upper] = 0xA0, b[upper + 1] = 0x28, b[upper + 2] = 0x4E, b[upper + 3] = 0x20;
        if (protocol == 6)
            b[upper + 12] = 0x80;
        d.length = length;
        d.readable = static_cast<int>(std::min<size_t>(length, d.bytes.size()));
        return d;
    };
    // Hop-by-hop and destination options (8 bytes each, PadN), then UDP.
    const std::vector<uint8_t> options = {0, 2, 60, 0, 1, 4, 0, 0, 0, 0, 17, 0, 1, 4, 0, 0, 0, 0};
    auto fragment = [](uint32_t offset, bool more) {
        const uint32_t field = offset | (more ? 1 : 0);
        return std::vector<uint8_t>{
            44,   1,    17,   0,   static_cast<uint8_t>(field >> 8), static_cast<uint8_t>(field),
            0x12, 0x34, 0x56, 0x78};
    };
    for (int i = 0; i < 4096; ++i) {
        const unsigned roll = random() % 100;
        if (roll < 55)
            mix.push_back(make(6, 1500, {}, true));
        else if (roll < 80)
            mix.push_back(make(6, 72, {}, false));
        else if (roll < 95)
            mix.push_back(make(17, 1048, {}, false));
        else if (roll < 97)
            mix.push_back(make(17, 1064, options, false));
        else if (roll < 98)
            mix.push_back(make(17, 1280, fragment(0, true), false));
        else if (roll < 99)
            mix.push_back(make(17, 1280, fragment(1232, true), false));
        else
            mix.push_back(make(17, 600, fragment(2464, false), false));
    }
    return mix;
}

// Decoding the IPv6 mix through the chain; argument 1 adds the fragments'
// table, which gives later fragments their first's ports.
void BM_DecodeIpv6(benchmark::State& state) {
    const std::vector<Datagram6> mix = Ipv6Mix();
    const bool resolve = state.range(0) != 0;
    for (const Datagram6& d : mix) {
        Ipv6Datagram decoded;
        if (Ipv6Datagram::Decode(d.bytes.data(), d.readable, d.length, &decoded) !=
            Ipv6Datagram::kDecoded) {
            const std::string why = std::string("a datagram of the mix is refused: ") +
                                    Ipv6VerdictText(Ipv6Datagram::Decode(d.bytes.data(), d.readable,
                                                                         d.length, &decoded));
            state.SkipWithError(why.c_str());
            return;
        }
    }
    Ipv6FragmentFlows flows;
    size_t i = 0;
    for (auto _ : state) {
        const Datagram6& d = mix[i++ & (mix.size() - 1)];
        Ipv6Datagram decoded;
        if (Ipv6Datagram::Decode(d.bytes.data(), d.readable, d.length, &decoded) !=
            Ipv6Datagram::kDecoded)
            continue;
        if (resolve)
            flows.Resolve(&decoded);
        benchmark::DoNotOptimize(decoded.sourcePort + decoded.wireLength);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeIpv6)->ArgName("fragments")->Arg(0)->Arg(1);

}  // namespace
