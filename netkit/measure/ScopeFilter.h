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
// keeps only the first few bytes of its IPv4 header (enough for the total
// length), a count no whole IPv4 header fits in, and the two counts differ
// by direction. Frames that carry no IPv4 are dropped in the kernel.
class ScopeFilter {
  public:
    // Bytes of the IPv4 header kept of other traffic, by direction.
    static constexpr uint32_t kLeavingBytes = 4;
    static constexpr uint32_t kArrivingBytes = 5;
    // A datagram's class from how many of its bytes the capture kept
    // (`captured`) and its whole size (`length`); false when the frame is
    // no datagram to count: a cut that is no mark, or under an IPv4 header.
    static bool ScopeOf(uint32_t captured, uint32_t length, CaptureScope* scope);

    // Compiles the program with `compiler`'s link type: the datagrams
    // between `local` and any of `peers` (dotted quads) keep `snapLength`
    // bytes; every other IPv4 datagram is marked by its direction. False
    // (with Error()) when an address is no dotted quad or libpcap refuses.
    bool Build(pcap_t* compiler, const std::string& local, const std::vector<std::string>& peers,
               uint32_t snapLength);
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
