// Internal to netkit/measure (and its tests). The capture's kernel program
// that tells the test's own datagrams from other traffic of the interface,
// and which way that other traffic went.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CaptureScope.h"

// The program's verdict travels with each frame as the length the kernel
// keeps of it: the test's datagrams keep the full snapshot, other traffic
// keeps only the first few bytes of its IP header (enough for the total or
// payload length), a count no whole IP header fits in, and the counts differ
// by direction and family. Frames that carry neither IPv4 nor IPv6 are
// dropped in the kernel.
//
// IPv6 addresses lie at fixed offsets of the fixed header, whatever
// extension headers follow, and every fragment carries them: `ip6 host`
// selects the test's datagrams without walking the chain (BPF's `ip6 proto`
// would have to, and does not).
class ScopeFilter {
  public:
    // Bytes of the IPv4 header kept of other traffic, by direction.
    static constexpr uint32_t kLeavingBytes = 4;
    static constexpr uint32_t kArrivingBytes = 5;
    // Bytes of the IPv6 header kept of other traffic, by direction: the
    // payload length field ends at byte 6.
    static constexpr uint32_t kIpv6LeavingBytes = 6;
    static constexpr uint32_t kIpv6ArrivingBytes = 7;
    // A datagram's class from how many of its bytes the capture kept
    // (`captured`) and its whole size (`length`); false when the frame is
    // no datagram to count: a cut that is no mark, or under an IPv4 header.
    static bool ScopeOf(uint32_t captured, uint32_t length, CaptureScope* scope);
    // The same for an IPv6 datagram (under 40 bytes: no datagram).
    static bool ScopeOfIpv6(uint32_t captured, uint32_t length, CaptureScope* scope);

    // Compiles the program with `compiler`'s link type: the datagrams
    // between `local` and any of `peers` of its family keep `snapLength`
    // bytes (IPv4) or `ipv6SnapLength` (IPv6; 0: `snapLength`); every other
    // IPv4 or IPv6 datagram is marked by its direction and family. A peer of
    // the other family than `local` is none of the test's: no datagram runs
    // between the two. An IPv4-mapped IPv6 address (::ffff:192.0.2.1) stands
    // for its IPv4 address, a zone is ignored. False (with Error()) when an
    // address is no IP address or libpcap refuses.
    bool Build(pcap_t* compiler, const std::string& local, const std::vector<std::string>& peers,
               uint32_t snapLength, uint32_t ipv6SnapLength = 0);
    // The same for a host with several local addresses on the interface,
    // of either family: the test's datagrams run between any of `locals`
    // and any of `peers` of its family,
    //   (ip host L4... and (ip host P4...)) or (ip6 host L6... and (ip6 host P6...)),
    // a family without locals or peers taking no part. The first local's
    // family comes first; one local alone gives the program Build above
    // gives, instruction for instruction.
    bool Build(pcap_t* compiler, const std::vector<std::string>& locals,
               const std::vector<std::string>& peers, uint32_t snapLength,
               uint32_t ipv6SnapLength = 0);
    // The program that only cuts: every IPv6 datagram keeps
    // `ipv6SnapLength` bytes, every other frame `snapLength`, all of them
    // the test's.
    bool BuildCut(pcap_t* compiler, uint32_t snapLength, uint32_t ipv6SnapLength);
    // The program as compiled, for userland runs over frames of the link
    // type (pcap_offline_filter).
    bpf_program Program();
    // Rewrites the program for the kernel's view of a cooked capture, which
    // starts at the network header and keeps the link fields as ancillary
    // data. A no-op for other link types. False when a load cannot be moved.
    bool AdaptToKernel(int linkType);
    // Attaches the program to the capture's socket.
    bool Attach(int socketFd);
    const std::string& Error() const { return error; }

  private:
    // Appends the expression's program; its accepts return `accepted`, its
    // rejects go on to what is appended next.
    bool Append(pcap_t* compiler, const std::string& expression, uint32_t accepted);

    std::vector<bpf_insn> instructions;
    std::string error;
};
