// Public. Address and port rules that decide whether a captured datagram is
// measured, and which end of it is the peer.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Ipv6Datagram.h"

struct AddressRule {
    uint8_t verdict = 0;
    std::string pattern;
    std::array<int16_t, 4> octets{};  // -1 for "*"
};

struct PortRule {
    uint8_t verdict = 0;
    uint16_t port = 0;  // 0: any port
};

bool IsValidAddressPattern(const std::string& text);
bool ParseAddressPattern(const std::string& text, std::array<int16_t, 4>& octets);
bool IsDottedQuad(const std::string& text);

// A value: copied whole. Rules are added while the owner builds it; the
// local address is set while no meter counts with it. Matching only reads.
//
// Address rules are IPv4 patterns: no IPv6 address matches one but the
// "*.*.*.*" rule, so an IPv6 datagram takes that rule's verdict (none: it
// is refused); port rules apply to it as to IPv4 datagrams, by the ports of
// its TCP or UDP header (a non-first fragment's being its first
// fragment's), and one without ports takes the verdict of port 0 ("any").
class TrafficFilter {
  public:
    bool AddAddressRule(const std::string& pattern, uint8_t verdict);
    bool AddPortRule(uint16_t port, uint8_t verdict);
    // A dotted quad, or an IPv6 address (zone ignored; an IPv4-mapped one
    // stands for its IPv4 address).
    void SetLocalAddress(const std::string& address);
    const std::string& LocalAddress() const { return localAddress; }
    // Another address of this host that datagrams arrive at, of either
    // family (a host that serves both families on every address of its
    // interface); kept until the next SetLocalAddress. LocalAddress() stays
    // the one set. A text that is no address is ignored.
    void AddLocalAddress(const std::string& address);
    // True when an IPv6 datagram's destination (bytes 24-39) is a local
    // address.
    bool IsArrivingIpv6(const char* datagram) const {
        if (hasLocalIpv6Bytes && std::memcmp(datagram + 24, localIpv6Bytes, 16) == 0)
            return true;
        for (const std::array<uint8_t, 16>& extra : extraIpv6Locals) {
            if (std::memcmp(datagram + 24, extra.data(), 16) == 0)
                return true;
        }
        return false;
    }
    // True when the datagram's destination (bytes 16-19) is the local
    // address, i.e. its text equals LocalAddress() exactly.
    bool IsArriving(const char* datagram) const {
        uint32_t destination;
        std::memcpy(&destination, datagram + 16, sizeof destination);
        if (hasLocalBytes && destination == localBytes)
            return true;
        for (const uint32_t extra : extraIpv4Locals) {
            if (destination == extra)
                return true;
        }
        return false;
    }

    uint8_t MatchAddress(const std::string& address) const;
    uint8_t MatchPort(uint16_t port) const;
    // Runs for every captured datagram: inline, with the rule walk only for
    // filters whose verdict depends on the address or port at all.
    bool MatchDatagram(const char* data, int length) const {
        // Every datagram of 28 bytes or less is refused (see MatchRules), so
        // nothing past its length is read.
        if (length <= 28)
            return false;
        if (!uniform.addresses || !uniform.ports)
            return MatchRules(data, length);
        return uniform.addressVerdict != 0 && uniform.portVerdict != 0;
    }

    // An IPv6 datagram decoded (ports resolved for a later fragment), whose
    // peer is its source when `arriving`, else its destination.
    bool MatchIpv6Datagram(const Ipv6Datagram& datagram, bool arriving) const {
        if (!uniform.addresses || !uniform.ports)
            return MatchIpv6Rules(datagram, arriving);
        return uniform.addressVerdict != 0 && uniform.portVerdict != 0;
    }

    // Read-only for callers: AddAddressRule and AddPortRule keep `uniform`
    // in step with them.
    std::vector<AddressRule> addressRules;
    std::vector<PortRule> portRules;

  private:
    uint8_t MatchOctets(const std::array<int16_t, 4>& octets) const;
    bool MatchRules(const char* data, int length) const;
    bool MatchIpv6Rules(const Ipv6Datagram& datagram, bool arriving) const;

    std::string localAddress;
    // The local address as the four bytes a datagram carries (in memory
    // order), kept beside the text so that matching compares bytes instead of
    // formatting and parsing texts. Only a text in the decoders' canonical
    // form can ever equal a decoded address; any other text leaves
    // hasLocalBytes false.
    bool hasLocalBytes = false;
    uint32_t localBytes = 0;
    bool hasLocalIpv6Bytes = false;
    uint8_t localIpv6Bytes[16] = {};
    // AddLocalAddress's, in the same forms; empty but on a host serving
    // both families.
    std::vector<uint32_t> extraIpv4Locals;
    std::vector<std::array<uint8_t, 16>> extraIpv6Locals;

    // Rules whose verdict is the same for every address (only "*.*.*.*"
    // rules, or none) or for every port (only port 0, or none): such a
    // filter needs no look at the datagram's addresses or ports. Both
    // programs build exactly such a filter.
    struct Uniform {
        bool addresses = true;
        uint8_t addressVerdict = 0;
        bool ports = true;
        uint8_t portVerdict = 0;
    } uniform;
};
