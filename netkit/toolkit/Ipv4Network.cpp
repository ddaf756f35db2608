#include "Ipv4Network.h"

#include <arpa/inet.h>

#include "NetworkList.h"
#include "TextNumbers.h"

namespace {

constexpr int kAddressBits = 32;

std::optional<uint32_t> ReadAddress(const std::string& text) {
    // inet_pton takes exactly four dotted decimal parts, each 0 to 255; it
    // refuses the shortened and octal forms that inet_aton would accept.
    // It stops at a NUL, which must not hide what follows it.
    in_addr address{};
    if (text.find('\0') != std::string::npos || ::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

std::string DottedText(uint32_t address) {
    in_addr networkOrder{};
    networkOrder.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &networkOrder, text, sizeof(text));
    return text;
}

bool Refuse(std::string* error, std::string reason) {
    if (error != nullptr)
        *error = std::move(reason);
    return false;
}

}  // namespace

std::optional<Ipv4Network> Ipv4Network::Parse(std::string_view text, std::string* error) {
    const std::string quoted = "'" + std::string(text) + "'";
    const size_t slash = text.find('/');
    const std::optional<uint32_t> address = ReadAddress(std::string(text.substr(0, slash)));
    std::optional<uint32_t> prefix = kAddressBits;
    if (slash != std::string_view::npos)
        prefix = ReadOptionNumber(text.substr(slash + 1), 0, kAddressBits);
    if (!address || !prefix) {
        Refuse(error, quoted +
                          " is not a network (an IPv4 address with /0 to /32, like "
                          "192.0.2.0/24, or an address alone)");
        return std::nullopt;
    }
    const Ipv4Network network(*address, static_cast<int>(*prefix));
    if ((*address & ~network.Mask()) != 0) {
        const Ipv4Network meant(*address & network.Mask(), network.prefixLength);
        Refuse(error, quoted + " has address bits set past its /" +
                          std::to_string(network.prefixLength) + ": write " + meant.Text() +
                          " for the network, or " + DottedText(*address) + " for that one address");
        return std::nullopt;
    }
    return network;
}

std::optional<std::vector<Ipv4Network>> Ipv4Network::ParseList(std::string_view text,
                                                               std::string* error) {
    return ParseNetworkList<Ipv4Network>(text, error, &Ipv4Network::Parse);
}

uint32_t Ipv4Network::Mask() const {
    // A shift by 32 is undefined, hence /0 apart.
    return prefixLength == 0 ? 0u : ~uint32_t{0} << (kAddressBits - prefixLength);
}

bool Ipv4Network::Contains(uint32_t address) const {
    return (address & Mask()) == base;
}

std::string Ipv4Network::Text() const {
    return DottedText(base) + "/" + std::to_string(prefixLength);
}

bool IsAllowedBy(const std::vector<Ipv4Network>& networks, uint32_t address) {
    if (networks.empty())
        return true;
    for (const Ipv4Network& network : networks) {
        if (network.Contains(address))
            return true;
    }
    return false;
}

std::string NetworksText(const std::vector<Ipv4Network>& networks) {
    std::string text;
    for (const Ipv4Network& network : networks)
        text += (text.empty() ? "" : ", ") + network.Text();
    return text;
}
