// Public. An IPv4 or IPv6 network in CIDR form (192.0.2.0/24,
// 2001:db8:7::/48), read strictly, and whether an address lies in it: who
// may use a node.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "IpAddress.h"
#include "Ipv4Network.h"

class IpNetwork {
  public:
    // A text without a colon is IPv4 and read exactly as Ipv4Network::Parse
    // reads it, with its messages. One with a colon is "address/n" with n
    // from 0 to 128, or an IPv6 address alone (a network of that address),
    // the address written bare as IpAddress::Parse takes it, but without
    // brackets or zone (and, as there, not in the IPv4-compatible form). As for IPv4, bits past the
    // prefix must be zero. An IPv4-mapped network (::ffff:192.0.2.0/120) is refused with the IPv4
    // network to write instead: a mapped peer is an IPv4 peer, held to the
    // IPv4 networks.
    static std::optional<IpNetwork> Parse(std::string_view text, std::string* error = nullptr);
    // Comma-separated networks of either family, at least one, each as
    // Parse reads it (the messages of Ipv4Network::ParseList for the list).
    static std::optional<std::vector<IpNetwork>> ParseList(std::string_view text,
                                                           std::string* error = nullptr);

    // The same IPv4 network, of this type.
    static IpNetwork FromIpv4(const Ipv4Network& network) { return IpNetwork(network); }

    // An IPv4 network holds IPv4 addresses and their mapped forms; an IPv6
    // network the other IPv6 addresses (the zone plays no part).
    bool Contains(const IpAddress& address) const;
    bool IsV4() const { return ipv4.has_value(); }
    // "192.0.2.0/24", "2001:db8:7::/48"
    std::string Text() const;

    bool operator==(const IpNetwork& other) const {
        return ipv4 == other.ipv4 && base == other.base && prefixLength == other.prefixLength;
    }

  private:
    explicit IpNetwork(const Ipv4Network& network) : ipv4(network) {}
    IpNetwork(const std::array<uint8_t, 16>& base, int prefixLength)
        : base(base), prefixLength(prefixLength) {}

    std::optional<Ipv4Network> ipv4;
    // IPv6 networks: network order, bits beyond the prefix zero.
    std::array<uint8_t, 16> base{};
    int prefixLength = 0;
};

// True when `networks` is empty (no restriction) or one of them holds
// `address`.
bool IsAllowedBy(const std::vector<IpNetwork>& networks, const IpAddress& address);
// Each IPv4 network as an IpNetwork, in order.
std::vector<IpNetwork> IpNetworksOf(const std::vector<Ipv4Network>& networks);
// "192.0.2.0/24, 2001:db8:7::/48"
std::string NetworksText(const std::vector<IpNetwork>& networks);
