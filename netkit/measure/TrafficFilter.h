// Public. Address and port rules that decide whether a captured datagram is
// measured, and which end of it is the peer.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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
class TrafficFilter {
  public:
    bool AddAddressRule(const std::string& pattern, uint8_t verdict);
    bool AddPortRule(uint16_t port, uint8_t verdict);
    void SetLocalAddress(const std::string& address);
    const std::string& LocalAddress() const { return localAddress; }
    // True when the datagram's destination (bytes 16-19) is the local
    // address, i.e. its text equals LocalAddress() exactly.
    bool IsArriving(const char* datagram) const {
        uint32_t destination;
        std::memcpy(&destination, datagram + 16, sizeof destination);
        return hasLocalBytes && destination == localBytes;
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

    // Read-only for callers: AddAddressRule and AddPortRule keep `uniform`
    // in step with them.
    std::vector<AddressRule> addressRules;
    std::vector<PortRule> portRules;

  private:
    uint8_t MatchOctets(const std::array<int16_t, 4>& octets) const;
    bool MatchRules(const char* data, int length) const;

    std::string localAddress;
    // The local address as the four bytes a datagram carries (in memory
    // order), kept beside the text so that matching compares bytes instead of
    // formatting and parsing texts. Only a text in the decoders' canonical
    // form can ever equal a decoded address; any other text leaves
    // hasLocalBytes false.
    bool hasLocalBytes = false;
    uint32_t localBytes = 0;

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
