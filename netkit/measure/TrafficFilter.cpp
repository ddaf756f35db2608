#include "TrafficFilter.h"

#include <arpa/inet.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

#include "HeaderDecoding.h"
#include "toolkit/IpAddress.h"
#include "toolkit/TextNumbers.h"

namespace {

// Walks the parts of a dotted text the way strtok cuts it: runs of dots are
// one separator, and leading or trailing dots yield no empty part.
class PartCursor {
  public:
    explicit PartCursor(std::string_view text) : text(text) {}

    bool Next(std::string_view& part) {
        while (position < text.size() && text[position] == '.')
            ++position;
        if (position >= text.size())
            return false;
        const size_t end = text.find('.', position);
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        part = text.substr(position, stop - position);
        position = stop;
        return true;
    }

  private:
    std::string_view text;
    size_t position = 0;
};

bool IsDigits(std::string_view part) {
    for (char c : part) {
        if (c < '0' || c > '9')
            return false;
    }
    return !part.empty();
}

int DigitsValue(std::string_view part) {
    int value = 0;
    for (char c : part)
        value = value * 10 + (c - '0');
    return value;
}

bool CheckParts(const std::string& text, bool allowWildcard) {
    PartCursor cursor(text);
    std::string_view part;
    int count = 0;
    while (cursor.Next(part)) {
        if (part.size() > 3)
            return false;
        if (!(allowWildcard && part == "*")) {
            if (!IsDigits(part) || DigitsValue(part) > 255)
                return false;
        }
        if (++count == 5)
            return false;
    }
    return count == 4;
}

inline int PortAt(const char* data, int offset) {
    return static_cast<uint8_t>(data[offset]) * 256 + static_cast<uint8_t>(data[offset + 1]);
}

}  // namespace

bool IsValidAddressPattern(const std::string& text) {
    return CheckParts(text, true);
}

bool IsDottedQuad(const std::string& text) {
    return CheckParts(text, false);
}

bool ParseAddressPattern(const std::string& text, std::array<int16_t, 4>& octets) {
    PartCursor cursor(text);
    std::string_view part;
    for (size_t i = 0; i < octets.size(); ++i) {
        if (!cursor.Next(part))
            return false;
        octets[i] = part == "*" ? int16_t{-1} : static_cast<int16_t>(ReadLeadingInteger(part));
    }
    return true;
}

bool TrafficFilter::AddAddressRule(const std::string& pattern, uint8_t verdict) {
    if (!IsValidAddressPattern(pattern))
        return false;
    for (const AddressRule& rule : addressRules) {
        if (rule.pattern == pattern)
            return false;
    }
    AddressRule rule;
    rule.verdict = verdict;
    rule.pattern = pattern;
    ParseAddressPattern(pattern, rule.octets);
    // A rule of four wildcards only sets the fallback; any other rule makes
    // the verdict depend on the address.
    if (rule.octets == std::array<int16_t, 4>{-1, -1, -1, -1})
        uniform.addressVerdict = verdict;
    else
        uniform.addresses = false;
    addressRules.push_back(std::move(rule));
    return true;
}

bool TrafficFilter::AddPortRule(uint16_t port, uint8_t verdict) {
    for (const PortRule& rule : portRules) {
        if (rule.port == port)
            return false;
    }
    if (port == 0)
        uniform.portVerdict = verdict;
    else
        uniform.ports = false;
    portRules.push_back(PortRule{verdict, port});
    return true;
}

void TrafficFilter::AddLocalAddress(const std::string& address) {
    const std::optional<IpAddress> parsed = IpAddress::Parse(address);
    if (!parsed)
        return;
    if (const std::optional<uint32_t> ipv4 = parsed->Ipv4()) {
        extraIpv4Locals.push_back(htonl(*ipv4));
        return;
    }
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), parsed->Bytes().data(), bytes.size());
    extraIpv6Locals.push_back(bytes);
}

void TrafficFilter::SetLocalAddress(const std::string& address) {
    localAddress = address;
    hasLocalBytes = false;
    hasLocalIpv6Bytes = false;
    extraIpv4Locals.clear();
    extraIpv6Locals.clear();
    if (address.find(':') != std::string::npos) {
        const std::optional<IpAddress> ipv6 = IpAddress::Parse(address);
        if (!ipv6)
            return;
        if (const std::optional<uint32_t> ipv4 = ipv6->Ipv4()) {
            const uint32_t networkOrder = htonl(*ipv4);
            std::memcpy(&localBytes, &networkOrder, sizeof localBytes);
            hasLocalBytes = true;
            return;
        }
        std::memcpy(localIpv6Bytes, ipv6->Bytes().data(), sizeof localIpv6Bytes);
        hasLocalIpv6Bytes = true;
        return;
    }
    std::array<int16_t, 4> octets{};
    if (!IsDottedQuad(address) || !ParseAddressPattern(address, octets))
        return;
    char bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>(octets[i]);
    // Round trip through the decoder's formatting: "010.0.0.1" or
    // ".10.0.0.1" parse fine but never equal a decoded address text.
    char header[20] = {};
    std::memcpy(header + 16, bytes, 4);
    if (address != DecodeIpHeader(header).destinationAddress)
        return;
    std::memcpy(&localBytes, bytes, 4);
    hasLocalBytes = true;
}

uint8_t TrafficFilter::MatchOctets(const std::array<int16_t, 4>& octets) const {
    uint8_t fallback = 0;
    for (const AddressRule& rule : addressRules) {
        int wildcards = 0;
        int equal = 0;
        for (size_t i = 0; i < 4; ++i) {
            if (rule.octets[i] == -1) {
                ++wildcards;
            } else if (rule.octets[i] == octets[i]) {
                ++equal;
            }
        }
        if (wildcards == 4) {
            fallback = rule.verdict;
        } else if (wildcards + equal == 4) {
            return rule.verdict;
        }
    }
    return fallback;
}

uint8_t TrafficFilter::MatchAddress(const std::string& address) const {
    std::array<int16_t, 4> octets{};
    if (!ParseAddressPattern(address, octets))
        return 0;
    return MatchOctets(octets);
}

uint8_t TrafficFilter::MatchPort(uint16_t port) const {
    uint8_t fallback = 0;
    for (const PortRule& rule : portRules) {
        if (rule.port == 0) {
            fallback = rule.verdict;
        } else if (rule.port == port) {
            return rule.verdict;
        }
    }
    return fallback;
}

bool TrafficFilter::MatchRules(const char* data, int length) const {
    if (length <= 20)
        return false;
    const bool arriving = IsArriving(data);
    // The peer is the source of an arriving datagram, else its destination;
    // its bytes equal what parsing the decoded text would give.
    const char* peer = data + (arriving ? 12 : 16);
    const std::array<int16_t, 4> octets{
        static_cast<uint8_t>(peer[0]), static_cast<uint8_t>(peer[1]), static_cast<uint8_t>(peer[2]),
        static_cast<uint8_t>(peer[3])};
    if (MatchOctets(octets) == 0)
        return false;
    // The TCP view (over 40 bytes, reserved bits clear) and the UDP view
    // (over 28 bytes) read the ports at the same bytes 20-23, so the only
    // thing that decides between them here is whether the datagram is long
    // enough for either: over 28 bytes.
    if (length <= 28)
        return false;
    const int port = PortAt(data, arriving ? 20 : 22);
    return MatchPort(static_cast<uint16_t>(port)) != 0;
}

bool TrafficFilter::MatchIpv6Rules(const Ipv6Datagram& datagram, bool arriving) const {
    // Only the all-wildcard rule can match an IPv6 address: what
    // MatchOctets falls back to when no other rule matches.
    uint8_t addressVerdict = 0;
    for (const AddressRule& rule : addressRules) {
        if (rule.octets == std::array<int16_t, 4>{-1, -1, -1, -1})
            addressVerdict = rule.verdict;
    }
    if (addressVerdict == 0)
        return false;
    const uint16_t port = !datagram.hasPorts ? 0
                          : arriving         ? datagram.sourcePort
                                             : datagram.destinationPort;
    return MatchPort(port) != 0;
}
