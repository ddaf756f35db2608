#include "IpNetwork.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "NetworkList.h"
#include "TextNumbers.h"

namespace {

constexpr int kAddressBits = 128;
constexpr int kMappedBits = 96;

std::nullopt_t Refuse(std::string* error, std::string reason) {
    if (error != nullptr)
        *error = std::move(reason);
    return std::nullopt;
}

// The byte masks of a prefix: all ones up to it, then its partial byte,
// then zeros.
uint8_t MaskByte(int prefixLength, int index) {
    const int bits = std::clamp(prefixLength - index * 8, 0, 8);
    return static_cast<uint8_t>(0xFF00u >> bits);
}

std::array<uint8_t, 16> Masked(const std::array<uint8_t, 16>& bytes, int prefixLength) {
    std::array<uint8_t, 16> masked{};
    for (int i = 0; i < 16; ++i)
        masked[i] = bytes[i] & MaskByte(prefixLength, i);
    return masked;
}

std::string Ipv6Text(const std::array<uint8_t, 16>& bytes) {
    return IpAddress::V6(bytes).Text();
}

const char kForms[] =
    " is not a network (an IPv6 address with /0 to /128, like 2001:db8:7::/48, or an address "
    "alone)";

}  // namespace

std::optional<IpNetwork> IpNetwork::Parse(std::string_view text, std::string* error) {
    if (text.find(':') == std::string_view::npos) {
        const std::optional<Ipv4Network> network = Ipv4Network::Parse(text, error);
        if (!network)
            return std::nullopt;
        return IpNetwork(*network);
    }
    const std::string quoted = "'" + std::string(text) + "'";
    // A NUL would end the text where inet_pton reads it.
    if (std::any_of(text.begin(), text.end(),
                    [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) != 0; }))
        return Refuse(error, quoted + kForms);
    const size_t slash = text.find('/');
    const std::string_view addressText = text.substr(0, slash);
    if (addressText.find_first_of("[]") != std::string_view::npos)
        return Refuse(error, quoted +
                                 " has brackets: a network is written without them, like "
                                 "2001:db8:7::/48");
    if (addressText.find('%') != std::string_view::npos)
        return Refuse(error, quoted +
                                 " has a zone: a network is written without one, like "
                                 "fe80::/64");
    std::optional<uint32_t> prefix = kAddressBits;
    if (slash != std::string_view::npos)
        prefix = ReadOptionNumber(text.substr(slash + 1), 0, kAddressBits);
    if (!prefix)
        return Refuse(error, quoted + kForms);
    std::array<uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET6, std::string(addressText).c_str(), bytes.data()) != 1) {
        // The address's own fault where IpAddress names one.
        std::string reason;
        IpAddress::Parse(addressText, &reason);
        return Refuse(error, quoted + kForms + (reason.empty() ? "" : ": " + reason));
    }
    const int length = static_cast<int>(*prefix);
    // ::192.0.2.0/120, the IPv4-compatible form that IpAddress refuses too.
    if (addressText.find('.') != std::string_view::npos &&
        std::all_of(bytes.begin(), bytes.begin() + 12, [](uint8_t b) { return b == 0; }))
        return Refuse(error, quoted +
                                 " is in the IPv4-compatible form, which is no longer used: "
                                 "write the IPv4 network instead (like 192.0.2.0/24)");
    const std::array<uint8_t, 16> base = Masked(bytes, length);
    if (base != bytes)
        return Refuse(error, quoted + " has address bits set past its /" + std::to_string(length) +
                                 ": write " + Ipv6Text(base) + "/" + std::to_string(length) +
                                 " for the network, or " + Ipv6Text(bytes) +
                                 " for that one address");
    const IpAddress address = IpAddress::V6(base);
    if (address.IsV4Mapped() && length >= kMappedBits) {
        const std::string ipv4 =
            IpAddress::V4(*address.Ipv4()).Text() + "/" + std::to_string(length - kMappedBits);
        return Refuse(error, quoted + " is an IPv4-mapped network: write " + ipv4 +
                                 ", which holds the mapped addresses too");
    }
    return IpNetwork(base, length);
}

std::optional<std::vector<IpNetwork>> IpNetwork::ParseList(std::string_view text,
                                                           std::string* error) {
    return ParseNetworkList<IpNetwork>(text, error, &IpNetwork::Parse);
}

bool IpNetwork::Contains(const IpAddress& address) const {
    if (ipv4) {
        const std::optional<uint32_t> v4 = address.Ipv4();
        return v4 && ipv4->Contains(*v4);
    }
    if (address.IsV4() || address.IsV4Mapped())
        return false;
    return Masked(address.Bytes(), prefixLength) == base;
}

std::string IpNetwork::Text() const {
    return ipv4 ? ipv4->Text() : Ipv6Text(base) + "/" + std::to_string(prefixLength);
}

bool IsAllowedBy(const std::vector<IpNetwork>& networks, const IpAddress& address) {
    return networks.empty() ||
           std::any_of(networks.begin(), networks.end(),
                       [&](const IpNetwork& network) { return network.Contains(address); });
}

std::string NetworksText(const std::vector<IpNetwork>& networks) {
    std::string text;
    for (const IpNetwork& network : networks)
        text += (text.empty() ? "" : ", ") + network.Text();
    return text;
}

std::vector<IpNetwork> IpNetworksOf(const std::vector<Ipv4Network>& networks) {
    std::vector<IpNetwork> either;
    either.reserve(networks.size());
    for (const Ipv4Network& network : networks)
        either.push_back(IpNetwork::FromIpv4(network));
    return either;
}
