// Public. An IPv4 network in CIDR form (192.0.2.0/24), read strictly, and
// whether an address lies in it: who may use a node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Ipv4Network {
  public:
    // "a.b.c.d/n" with n from 0 to 32, or an address alone (a network of
    // that one address). The address bits beyond the prefix must be zero:
    // "192.0.2.1/24" is refused rather than guessed at, since whoever wrote
    // it may have meant the one host. Nothing else is read (no white space,
    // no shortened addresses, no netmasks); nullopt then, and `error` (when
    // given) says why in a sentence about `text`.
    static std::optional<Ipv4Network> Parse(std::string_view text, std::string* error = nullptr);
    // Comma-separated networks, at least one, each as Parse reads it.
    static std::optional<std::vector<Ipv4Network>> ParseList(std::string_view text,
                                                             std::string* error = nullptr);

    // address: in host byte order.
    bool Contains(uint32_t address) const;
    // "192.0.2.0/24"
    std::string Text() const;

    bool operator==(const Ipv4Network& other) const {
        return base == other.base && prefixLength == other.prefixLength;
    }

  private:
    Ipv4Network(uint32_t base, int prefixLength) : base(base), prefixLength(prefixLength) {}
    uint32_t Mask() const;

    uint32_t base;  // host byte order, bits beyond the prefix zero
    int prefixLength;
};

// True when `networks` is empty (no restriction) or one of them holds
// `address` (host byte order).
bool IsAllowedBy(const std::vector<Ipv4Network>& networks, uint32_t address);
// "192.0.2.0/24, 10.0.0.0/8"
std::string NetworksText(const std::vector<Ipv4Network>& networks);
