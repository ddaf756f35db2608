#include "ScopeFilter.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <pcap/dlt.h>
#include <pcap/pcap.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t kIpv4HeaderBytes = 20;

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

std::string PeersExpression(const std::string& local, const std::vector<std::string>& peers) {
    std::string expression = "ip host " + local + " and (";
    for (size_t index = 0; index < peers.size(); ++index)
        expression += (index ? " or ip host " : "ip host ") + peers[index];
    return expression + ")";
}

bool IsDottedQuad(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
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

bool ScopeFilter::Build(pcap_t* compiler, const std::string& local,
                        const std::vector<std::string>& peers, uint32_t snapLength) {
    instructions.clear();
    error.clear();
    if (!IsDottedQuad(local)) {
        error = "not an IPv4 address: " + local;
        return false;
    }
    for (const std::string& peer : peers) {
        if (!IsDottedQuad(peer)) {
            error = "not an IPv4 address: " + peer;
            return false;
        }
    }
    const uint32_t linkBytes = KernelLinkBytes(pcap_datalink(compiler));
    // Fragments carry the addresses too, so the test keeps all of its own.
    if (!peers.empty() && !Append(compiler, PeersExpression(local, peers), snapLength))
        return false;
    if (!Append(compiler, "ip and outbound", linkBytes + kLeavingBytes) ||
        !Append(compiler, "ip", linkBytes + kArrivingBytes)) {
        return false;
    }
    instructions.push_back(bpf_insn{BPF_RET | BPF_K, 0, 0, 0});
    if (instructions.size() > BPF_MAXINSNS) {
        error = "too many peers for one program";
        return false;
    }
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
