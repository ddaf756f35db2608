#include "ScopeFilter.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <pcap/dlt.h>
#include <pcap/pcap.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "toolkit/IpAddress.h"

namespace {

constexpr uint32_t kIpv4HeaderBytes = 20;
constexpr uint32_t kIpv6HeaderBytes = 40;

// Cooked headers as userland sees them; the kernel's program sees the
// network header at offset 0 and reaches these fields as ancillary data.
constexpr uint32_t kCookedBytes = 16;
constexpr uint32_t kCookedV2Bytes = 20;

// How many link bytes precede the IPv4 header in what the kernel's program
// sees for this link type.
uint32_t KernelLinkBytes(int linkType) {
    switch (linkType) {
        case DLT_EN10MB:
            return 14;
        case DLT_NULL:
        case DLT_LOOP:
            return 4;
        default:
            return 0;  // raw IP, and cooked captures (see AdaptToKernel)
    }
}

bool IsAbsoluteLoad(const bpf_insn& instruction) {
    return BPF_CLASS(instruction.code) == BPF_LD && BPF_MODE(instruction.code) == BPF_ABS;
}

bool ReadsPacketRelative(const bpf_insn& instruction) {
    const unsigned mode = BPF_MODE(instruction.code);
    if (BPF_CLASS(instruction.code) == BPF_LD)
        return mode == BPF_IND;
    return BPF_CLASS(instruction.code) == BPF_LDX && mode == BPF_MSH;
}

// The ancillary offset that stands for a cooked header's field, or 0 for a
// field the kernel does not offer.
uint32_t AncillaryFor(int linkType, uint32_t offset) {
    if (linkType == DLT_LINUX_SLL) {
        if (offset == 0)
            return SKF_AD_OFF + SKF_AD_PKTTYPE;
        if (offset == 14)
            return SKF_AD_OFF + SKF_AD_PROTOCOL;
        return 0;
    }
    if (offset == 10)
        return SKF_AD_OFF + SKF_AD_PKTTYPE;
    if (offset == 0)
        return SKF_AD_OFF + SKF_AD_PROTOCOL;
    if (offset == 4)
        return SKF_AD_OFF + SKF_AD_IFINDEX;
    return 0;
}

// `primitive` is "ip host" or "ip6 host"; addresses in the form libpcap
// reads. One local address is written bare, as the program has always had
// it; several are a group.
std::string PeersExpression(const char* primitive, const std::vector<std::string>& locals,
                            const std::vector<std::string>& peers) {
    const std::string host = std::string(primitive) + " ";
    auto anyOf = [&host](const std::vector<std::string>& addresses) {
        std::string group;
        for (size_t index = 0; index < addresses.size(); ++index)
            group += (index ? " or " : "") + host + addresses[index];
        return group;
    };
    const std::string own = locals.size() == 1 ? host + locals.front() : "(" + anyOf(locals) + ")";
    return own + " and (" + anyOf(peers) + ")";
}

// The address as a datagram carries it: a mapped address as IPv4, no zone.
std::optional<IpAddress> WireAddress(const std::string& text) {
    std::optional<IpAddress> address = IpAddress::Parse(text);
    if (!address)
        return std::nullopt;
    if (const std::optional<uint32_t> ipv4 = address->Ipv4())
        return IpAddress::V4(*ipv4);
    return IpAddress::V6(address->Bytes());
}

}  // namespace

bool ScopeFilter::ScopeOf(uint32_t captured, uint32_t length, CaptureScope* scope) {
    if (length < kIpv4HeaderBytes)
        return false;
    if (captured >= kIpv4HeaderBytes) {
        *scope = CaptureScope::Test;
        return true;
    }
    if (captured == kLeavingBytes) {
        *scope = CaptureScope::OtherLeaving;
        return true;
    }
    if (captured == kArrivingBytes) {
        *scope = CaptureScope::OtherArriving;
        return true;
    }
    return false;
}

bool ScopeFilter::ScopeOfIpv6(uint32_t captured, uint32_t length, CaptureScope* scope) {
    if (length < kIpv6HeaderBytes)
        return false;
    if (captured >= kIpv6HeaderBytes) {
        *scope = CaptureScope::Test;
        return true;
    }
    if (captured == kIpv6LeavingBytes) {
        *scope = CaptureScope::OtherLeaving;
        return true;
    }
    if (captured == kIpv6ArrivingBytes) {
        *scope = CaptureScope::OtherArriving;
        return true;
    }
    return false;
}

bool ScopeFilter::Build(pcap_t* compiler, const std::string& local,
                        const std::vector<std::string>& peers, uint32_t snapLength,
                        uint32_t ipv6SnapLength) {
    return Build(compiler, std::vector<std::string>{local}, peers, snapLength, ipv6SnapLength);
}

bool ScopeFilter::Build(pcap_t* compiler, const std::vector<std::string>& locals,
                        const std::vector<std::string>& peers, uint32_t snapLength,
                        uint32_t ipv6SnapLength) {
    instructions.clear();
    error.clear();
    if (locals.empty()) {
        error = "no local address";
        return false;
    }
    // Each family's local addresses and peers, as a datagram carries them.
    std::vector<std::string> ipv4Locals, ipv6Locals, ipv4Peers, ipv6Peers;
    auto sortInto = [this](const std::vector<std::string>& texts, std::vector<std::string>& ipv4s,
                           std::vector<std::string>& ipv6s) {
        for (const std::string& text : texts) {
            const std::optional<IpAddress> address = WireAddress(text);
            if (!address) {
                error = "not an IP address: " + text;
                return false;
            }
            (address->IsV4() ? ipv4s : ipv6s).push_back(address->Text());
        }
        return true;
    };
    if (!sortInto(locals, ipv4Locals, ipv6Locals) || !sortInto(peers, ipv4Peers, ipv6Peers))
        return false;
    const bool ipv4First = WireAddress(locals.front())->IsV4();
    const uint32_t ipv6Snap = ipv6SnapLength == 0 ? snapLength : ipv6SnapLength;
    const uint32_t linkBytes = KernelLinkBytes(pcap_datalink(compiler));
    // Fragments carry the addresses too, so the test keeps all of its own.
    // The first local address's family comes first; with that family alone
    // the program is the one it has always been.
    auto appendFamily = [&](bool ipv4) {
        const std::vector<std::string>& own = ipv4 ? ipv4Locals : ipv6Locals;
        const std::vector<std::string>& theirs = ipv4 ? ipv4Peers : ipv6Peers;
        if (own.empty() || theirs.empty())
            return true;
        return Append(compiler, PeersExpression(ipv4 ? "ip host" : "ip6 host", own, theirs),
                      ipv4 ? snapLength : ipv6Snap);
    };
    if (!appendFamily(ipv4First) || !appendFamily(!ipv4First))
        return false;
    if (!Append(compiler, "ip and outbound", linkBytes + kLeavingBytes) ||
        !Append(compiler, "ip", linkBytes + kArrivingBytes) ||
        !Append(compiler, "ip6 and outbound", linkBytes + kIpv6LeavingBytes) ||
        !Append(compiler, "ip6", linkBytes + kIpv6ArrivingBytes)) {
        return false;
    }
    instructions.push_back(bpf_insn{BPF_RET | BPF_K, 0, 0, 0});
    if (instructions.size() > BPF_MAXINSNS) {
        error = "too many peers for one program";
        return false;
    }
    return true;
}

bool ScopeFilter::BuildCut(pcap_t* compiler, uint32_t snapLength, uint32_t ipv6SnapLength) {
    instructions.clear();
    error.clear();
    if (!Append(compiler, "ip6", ipv6SnapLength))
        return false;
    // Everything else keeps IPv4's cut: frames the kernel hands over with
    // an inner tag still in place, say, whose datagram the capture finds.
    instructions.push_back(bpf_insn{BPF_RET | BPF_K, 0, 0, snapLength});
    return true;
}

bool ScopeFilter::Append(pcap_t* compiler, const std::string& expression, uint32_t accepted) {
    bpf_program part{};
    if (pcap_compile(compiler, &part, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        error = pcap_geterr(compiler);
        return false;
    }
    const size_t start = instructions.size();
    const size_t next = start + part.bf_len;
    instructions.insert(instructions.end(), part.bf_insns, part.bf_insns + part.bf_len);
    pcap_freecode(&part);
    for (size_t index = start; index < next; ++index) {
        bpf_insn& instruction = instructions[index];
        if (BPF_CLASS(instruction.code) != BPF_RET)
            continue;
        if (BPF_RVAL(instruction.code) != BPF_K) {
            error = "unexpected return in the program of " + expression;
            return false;
        }
        if (instruction.k != 0) {
            instruction.k = accepted;
            continue;
        }
        // A reject goes on to the next part; jumps only go forward.
        instruction = bpf_insn{BPF_JMP | BPF_JA, 0, 0, static_cast<bpf_u_int32>(next - index - 1)};
    }
    return true;
}

bpf_program ScopeFilter::Program() {
    return bpf_program{static_cast<u_int>(instructions.size()), instructions.data()};
}

bool ScopeFilter::AdaptToKernel(int linkType) {
    if (linkType != DLT_LINUX_SLL && linkType != DLT_LINUX_SLL2)
        return true;
    const uint32_t header = linkType == DLT_LINUX_SLL ? kCookedBytes : kCookedV2Bytes;
    for (bpf_insn& instruction : instructions) {
        if (ReadsPacketRelative(instruction)) {
            error = "a relative load in a cooked capture's program";
            return false;
        }
        if (!IsAbsoluteLoad(instruction) || instruction.k >= static_cast<uint32_t>(SKF_AD_OFF))
            continue;
        if (instruction.k >= header) {
            instruction.k -= header;
            continue;
        }
        const uint32_t ancillary = AncillaryFor(linkType, instruction.k);
        if (ancillary == 0) {
            error = "a cooked header field the kernel does not offer";
            return false;
        }
        instruction.k = ancillary;
    }
    return true;
}

bool ScopeFilter::Attach(int socketFd) {
    static_assert(sizeof(sock_filter) == sizeof(bpf_insn));
    std::vector<sock_filter> code(instructions.size());
    for (size_t index = 0; index < instructions.size(); ++index) {
        const bpf_insn& instruction = instructions[index];
        code[index] = sock_filter{instruction.code, instruction.jt, instruction.jf, instruction.k};
    }
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (setsockopt(socketFd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}
