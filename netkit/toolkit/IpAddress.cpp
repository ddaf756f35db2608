#include "IpAddress.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "TextNumbers.h"

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
// Linux interface names are at most IFNAMSIZ - 1 bytes.
constexpr size_t kLongestZone = IFNAMSIZ - 1;

std::nullopt_t Refuse(std::string* error, std::string reason) {
    if (error != nullptr)
        *error = std::move(reason);
    return std::nullopt;
}

bool IsDecimal(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What an interface name may hold on Linux (no '/', ':' or white space),
// less what would make the text ambiguous ('%' and brackets).
bool IsZoneText(std::string_view zone) {
    if (zone.empty() || zone.size() > kLongestZone || zone == "." || zone == "..")
        return false;
    return std::none_of(zone.begin(), zone.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= ' ' || byte >= 0x7F || c == '/' || c == ':' || c == '%' || c == '[' ||
               c == ']';
    });
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

const char kAnyForm[] = " is not an IP address (like 192.0.2.1 or 2001:db8::1)";

// Why `body`, no dotted quad by inet_pton, is none; `quoted` is the whole
// text as typed.
std::string Ipv4Fault(std::string_view body, const std::string& quoted) {
    if (body.find_first_not_of("0123456789.") != std::string_view::npos)
        return quoted + kAnyForm;
    const std::vector<std::string_view> parts = Split(body, '.');
    if (parts.size() != 4)
        return quoted + " has " + std::to_string(parts.size()) +
               (parts.size() == 1 ? " part" : " parts") +
               ", where an IPv4 address has four (like 192.0.2.1)";
    for (std::string_view part : parts) {
        if (part.empty())
            return quoted + " has an empty part between its dots";
        if (part.size() > 1 && part[0] == '0')
            return quoted + " has a part with a leading zero ('" + std::string(part) +
                   "', which some programs read as octal)";
        if (!ReadOptionNumber(part, 0, 255))
            return quoted + " has a part above 255 ('" + std::string(part) + "')";
    }
    return quoted + kAnyForm;
}

// Why `body` (the address, zone apart), no IPv6 address by inet_pton, is
// none.
std::string Ipv6Fault(std::string_view body, const std::string& quoted) {
    const size_t shortening = body.find("::");
    if (shortening != std::string_view::npos &&
        body.find("::", shortening + 1) != std::string_view::npos)
        return quoted + " has '::' more than once (it stands for one run of zero groups)";
    const std::vector<std::string_view> groups = Split(body, ':');
    for (size_t i = 0; i < groups.size(); ++i) {
        const std::string_view group = groups[i];
        const bool last = i + 1 == groups.size();
        if (last && group.find('.') != std::string_view::npos) {
            in_addr tail{};
            if (::inet_pton(AF_INET, std::string(group).c_str(), &tail) != 1)
                return quoted + " ends in '" + std::string(group) +
                       "', which is no dotted quad (like ::ffff:192.0.2.1)";
            continue;
        }
        if (group.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
            return quoted + " has '" + std::string(group) + "', which is no group of hex digits";
        if (group.size() > 4) {
            if (last && IsDecimal(group))
                return quoted +
                       " has more than four digits in its last group: a port goes after "
                       "the address in brackets, like [2001:db8::1]:20000";
            return quoted + " has a group of more than four hex digits ('" + std::string(group) +
                   "')";
        }
    }
    if (groups.size() > 8)
        return quoted + " has more than eight groups";
    if (shortening == std::string_view::npos)
        return quoted + " has fewer than eight groups and no '::' for the missing ones";
    if (body.front() == ':' && body.substr(0, 2) != "::")
        return quoted + " starts with a single colon";
    if (body.back() == ':' && body.substr(body.size() - 2) != "::")
        return quoted + " ends with a single colon";
    return quoted +
           " is not an IPv6 address (up to eight groups of up to four hex digits, '::' "
           "for one run of zero groups, like 2001:db8::1)";
}

std::optional<IpAddress> ParseIpv4(std::string_view body, const std::string& quoted,
                                   std::string* error) {
    const size_t percent = body.find('%');
    if (percent == 0)
        return Refuse(error, quoted + kAnyForm);
    if (percent != std::string_view::npos)
        return Refuse(error, quoted + " has a zone, which only a link-local IPv6 address takes");
    in_addr address{};
    if (::inet_pton(AF_INET, std::string(body).c_str(), &address) != 1)
        return Refuse(error, Ipv4Fault(body, quoted));
    return IpAddress::V4(ntohl(address.s_addr));
}

std::optional<IpAddress> ParseIpv6(std::string_view body, const std::string& quoted,
                                   std::string* error) {
    const size_t percent = body.find('%');
    const std::string_view literal = body.substr(0, percent);
    std::string zone;
    if (percent != std::string_view::npos) {
        const std::string_view zoneText = body.substr(percent + 1);
        if (zoneText.empty())
            return Refuse(error, quoted + " has no zone after its '%'");
        if (!IsZoneText(zoneText))
            return Refuse(error, quoted + " has a zone that is no interface name ('" +
                                     std::string(zoneText) + "')");
        zone = zoneText;
    }
    std::array<uint8_t, 16> bytes{};
    if (literal.empty() || ::inet_pton(AF_INET6, std::string(literal).c_str(), bytes.data()) != 1)
        return Refuse(error, literal.empty() ? quoted + kAnyForm : Ipv6Fault(literal, quoted));
    // ::a.b.c.d, the IPv4-compatible form that RFC 4291 retired: whoever
    // types it means the IPv4 address or its mapped form, not this one.
    const bool dotted = literal.find('.') != std::string_view::npos;
    if (dotted && std::all_of(bytes.begin(), bytes.begin() + 12, [](uint8_t b) { return b == 0; }))
        return Refuse(error, quoted +
                                 " is an IPv4-compatible address, which is no longer used: "
                                 "write the IPv4 address alone, or ::ffff: before it");
    const IpAddress address = IpAddress::V6(bytes, zone);
    if (!zone.empty() && !address.IsLinkLocal())
        return Refuse(error,
                      quoted + " has a zone, which only a link-local address (fe80::/10) takes");
    if (zone.empty() && address.IsLinkLocal())
        return Refuse(error, quoted +
                                 " is a link-local address without a zone: add the interface it "
                                 "is on, like fe80::1%eth0");
    return address;
}

}  // namespace

IpAddress IpAddress::V4(uint32_t address) {
    std::array<uint8_t, 16> bytes{};
    const uint32_t networkOrder = htonl(address);
    std::memcpy(bytes.data(), &networkOrder, sizeof networkOrder);
    return IpAddress(Family::V4, bytes, "");
}

IpAddress IpAddress::V6(const std::array<uint8_t, 16>& bytes, std::string zone) {
    return IpAddress(Family::V6, bytes, std::move(zone));
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text, std::string* error) {
    const std::string quoted = "'" + std::string(text) + "'";
    if (text.empty())
        return Refuse(error, "no address given");
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }))
        return Refuse(error, quoted + " has white space in it");
    // A NUL would end the text where inet_pton reads it.
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) != 0; }))
        return Refuse(error, quoted + " has a control character in it");
    std::string_view body = text;
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos)
            return Refuse(error, quoted + " has an opening bracket without its closing one");
        if (close + 1 < text.size())
            return Refuse(error, text[close + 1] == ':'
                                     ? quoted + " has a port, where only an address goes"
                                     : quoted + " has something after its closing bracket");
        body = text.substr(1, close - 1);
        if (body.empty())
            return Refuse(error, quoted + " has nothing between its brackets");
        if (body.find(':') == std::string_view::npos) {
            in_addr ipv4{};
            if (::inet_pton(AF_INET, std::string(body).c_str(), &ipv4) == 1)
                return Refuse(error, quoted +
                                         " has brackets around an IPv4 address: write it "
                                         "without them");
        }
        if (body.find_first_of("[]") != std::string_view::npos)
            return Refuse(error, quoted + " has a bracket inside its brackets");
        return ParseIpv6(body, quoted, error);
    }
    if (text.find('[') != std::string_view::npos)
        return Refuse(error, quoted + " has an opening bracket that does not start it");
    if (text.find(']') != std::string_view::npos)
        return Refuse(error, quoted + " has a closing bracket without its opening one");
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return ParseIpv4(text, quoted, error);
    // 192.0.2.1:20000: one colon after a dotted quad.
    in_addr ipv4{};
    if (text.find(':', colon + 1) == std::string_view::npos &&
        ::inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &ipv4) == 1)
        return Refuse(error, quoted + " has a port, where only an address goes");
    return ParseIpv6(text, quoted, error);
}

std::optional<IpAddress> IpAddress::FromSockaddr(const sockaddr* address, socklen_t length) {
    if (address == nullptr)
        return std::nullopt;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        return V4(ntohl(v4.sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        std::array<uint8_t, 16> bytes{};
        std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
        std::string zone;
        if (v6.sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            zone = ::if_indextoname(v6.sin6_scope_id, name) != nullptr
                       ? std::string(name)
                       : std::to_string(v6.sin6_scope_id);
        }
        return V6(bytes, zone);
    }
    return std::nullopt;
}

bool IpAddress::IsV4Mapped() const {
    return family == Family::V6 &&
           std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

bool IpAddress::IsLinkLocal() const {
    return family == Family::V6 && bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

IpAddress IpAddress::Unmapped() const {
    if (const std::optional<uint32_t> ipv4 = Ipv4(); ipv4 && !IsV4())
        return V4(*ipv4);
    return *this;
}

std::optional<uint32_t> IpAddress::Ipv4() const {
    uint32_t networkOrder = 0;
    if (family == Family::V4)
        std::memcpy(&networkOrder, bytes.data(), sizeof networkOrder);
    else if (IsV4Mapped())
        std::memcpy(&networkOrder, bytes.data() + 12, sizeof networkOrder);
    else
        return std::nullopt;
    return ntohl(networkOrder);
}

std::string IpAddress::Text() const {
    char text[INET6_ADDRSTRLEN] = {};
    const bool compatible =
        family == Family::V6 &&
        std::all_of(bytes.begin(), bytes.begin() + 12, [](uint8_t b) { return b == 0; }) &&
        (bytes[12] | bytes[13]) != 0;
    // inet_ntop writes these in the retired IPv4-compatible form (::a.b.c.d),
    // which Parse refuses; RFC 5952 has them in hex.
    if (compatible)
        std::snprintf(text, sizeof text, "::%x:%x", bytes[12] * 256u + bytes[13],
                      bytes[14] * 256u + bytes[15]);
    else
        ::inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
    return zone.empty() ? std::string(text) : std::string(text) + "%" + zone;
}

std::string IpAddress::BracketedText() const {
    return family == Family::V4 ? Text() : "[" + Text() + "]";
}

bool IpAddress::ToSockaddr(uint16_t port, sockaddr_storage* out, socklen_t* length,
                           std::string* error) const {
    *out = {};
    if (family == Family::V4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(out);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        std::memcpy(&v4->sin_addr, bytes.data(), 4);
        *length = sizeof(sockaddr_in);
        return true;
    }
    unsigned scope = 0;
    if (!zone.empty()) {
        scope = ::if_nametoindex(zone.c_str());
        // A number names the interface by its index (fe80::1%2).
        if (scope == 0 && IsDecimal(zone))
            scope = ReadOptionNumber(zone, 1, UINT32_MAX).value_or(0);
        if (scope == 0) {
            Refuse(error, "no interface '" + zone + "' for the zone of " + Text());
            return false;
        }
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    std::memcpy(&v6->sin6_addr, bytes.data(), bytes.size());
    v6->sin6_scope_id = scope;
    *length = sizeof(sockaddr_in6);
    return true;
}
