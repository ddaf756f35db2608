// Public. An IPv4 or IPv6 address as a user types it (Node IP, Client IP,
// Host on IP, --node, --client, --host), read strictly, with the zone that
// names the interface of a link-local IPv6 address (fe80::1%eth0).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class IpAddress {
  public:
    enum class Family { V4, V6 };

    // One address alone: a dotted quad (192.0.2.1), or an IPv6 address
    // (2001:db8::1, ::ffff:192.0.2.1), bare or in brackets ([2001:db8::1]),
    // with a zone when, and only when, it is link-local (fe80::1%eth0,
    // fe80::1%2). Nothing else is read: no white space, no shortened or
    // octal IPv4 parts (127.1, 010.0.0.1), no deprecated IPv4-compatible
    // form (::192.0.2.1), no port, no host name. nullopt then, and `error`
    // (when given) says what was wrong in a sentence about `text`.
    static std::optional<IpAddress> Parse(std::string_view text, std::string* error = nullptr);
    // The address of a socket (AF_INET or AF_INET6; an IPv6 scope id
    // becomes the zone, as the interface's name where it has one). nullopt
    // for another family or a length too short for it.
    static std::optional<IpAddress> FromSockaddr(const sockaddr* address, socklen_t length);

    // address: host byte order.
    static IpAddress V4(uint32_t address);
    // bytes: network order; zone: "" or an interface name or index.
    static IpAddress V6(const std::array<uint8_t, 16>& bytes, std::string zone = "");

    Family GetFamily() const { return family; }
    bool IsV4() const { return family == Family::V4; }
    // ::ffff:a.b.c.d, an IPv4 peer as an IPv6 socket sees it.
    bool IsV4Mapped() const;
    bool IsLinkLocal() const;
    // The IPv4 address (host byte order) of a V4 address or of a mapped
    // one; nullopt for any other IPv6 address.
    std::optional<uint32_t> Ipv4() const;
    // The address as the wire carries it: a mapped address as its IPv4
    // one, any other as it is.
    IpAddress Unmapped() const;
    // V4: the four bytes, then zeros; V6: the sixteen. Network order.
    const std::array<uint8_t, 16>& Bytes() const { return bytes; }
    const std::string& Zone() const { return zone; }

    // 192.0.2.1, 2001:db8::1, fe80::1%eth0 (RFC 5952's form: lower case,
    // the longest run of zero groups shortened).
    std::string Text() const;
    // As an address goes before a port: 192.0.2.1, [2001:db8::1].
    std::string BracketedText() const;

    // A socket address with `port` (host order). The zone's interface is
    // looked up now: false, and `error` says why, when there is no such
    // interface.
    bool ToSockaddr(uint16_t port, sockaddr_storage* out, socklen_t* length,
                    std::string* error = nullptr) const;

    bool operator==(const IpAddress& other) const {
        return family == other.family && bytes == other.bytes && zone == other.zone;
    }

  private:
    IpAddress(Family family, const std::array<uint8_t, 16>& bytes, std::string zone)
        : family(family), bytes(bytes), zone(std::move(zone)) {}

    Family family;
    std::array<uint8_t, 16> bytes;
    std::string zone;
};
