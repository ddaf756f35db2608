// Addresses, endpoints and allow-lists as a user types them: whatever is
// accepted writes a text that reads back as the same value and is what the
// C library reads too; whatever is refused is told why; and a list without
// IPv6 entries reads exactly as the IPv4 allow-list reads it.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "toolkit/IpAddress.h"
#include "toolkit/IpEndpoint.h"
#include "toolkit/IpNetwork.h"
#include "toolkit/Ipv4Network.h"

namespace {

using fuzzsupport::Require;

// The message of a refused text: the one for nothing given, or a
// sentence about the text, quoted.
bool ToldWhy(const std::string& error, const std::string& text, const char* forNothing) {
    return text.empty() ? error == forNothing : error.rfind("'" + text + "'", 0) == 0;
}

// The literal inside the text as inet_pton sees it: brackets and zone off.
bool PtonAccepts(std::string_view text, const IpAddress& address) {
    if (!text.empty() && text.front() == '[')
        text = text.substr(1, text.size() - 2);
    text = text.substr(0, text.find('%'));
    unsigned char bytes[16];
    return ::inet_pton(address.IsV4() ? AF_INET : AF_INET6, std::string(text).c_str(), bytes) == 1;
}

void CheckAddress(const std::string& text) {
    std::string error;
    const auto address = IpAddress::Parse(text, &error);
    if (!address) {
        Require(ToldWhy(error, text, "no address given"), "a refused address is told why");
        return;
    }
    Require(PtonAccepts(text, *address), "an accepted address is one inet_pton reads");
    Require(text.find('\0') == std::string::npos, "an accepted address has no NUL in it");
    const auto again = IpAddress::Parse(address->Text());
    Require(again && *again == *address, "an address reads back from its text");
    Require(address->Zone().empty() || address->IsLinkLocal(), "only link-local takes a zone");
    const auto bracketed = IpAddress::Parse(address->BracketedText());
    Require(bracketed && *bracketed == *address, "an address reads back from its bracketed text");
}

void CheckEndpoint(const std::string& text) {
    std::string error;
    const auto endpoint = IpEndpoint::Parse(text, &error);
    if (!endpoint) {
        Require(!error.empty(), "a refused endpoint is told why");
        return;
    }
    Require(!endpoint->port || *endpoint->port != 0, "a port is never 0");
    const auto again = IpEndpoint::Parse(endpoint->Text());
    Require(again && again->address == endpoint->address && again->port == endpoint->port,
            "an endpoint reads back from its text");
}

void CheckNetworks(const std::string& text) {
    std::string error;
    const auto networks = IpNetwork::ParseList(text, &error);
    if (text.find(':') == std::string::npos) {
        std::string ipv4Error;
        const auto ipv4 = Ipv4Network::ParseList(text, &ipv4Error);
        Require(ipv4.has_value() == networks.has_value() && ipv4Error == error,
                "a list without IPv6 reads as the IPv4 allow-list reads it");
        if (ipv4)
            Require(NetworksText(*ipv4) == NetworksText(*networks), "and writes the same");
    }
    if (!networks) {
        Require(!error.empty(), "a refused list is told why");
        return;
    }
    std::string written = NetworksText(*networks);
    for (size_t at = written.find(", "); at != std::string::npos; at = written.find(", "))
        written.erase(at + 1, 1);
    const auto again = IpNetwork::ParseList(written);
    Require(again && *again == *networks, "a list reads back from its text");
    Require(text.find(':') == std::string::npos || text.find('\0') == std::string::npos,
            "an accepted list with IPv6 has no NUL in it");
    for (const IpNetwork& network : *networks) {
        const std::string base = network.Text().substr(0, network.Text().find('/'));
        const auto address = IpAddress::Parse(base);
        // A link-local base needs a zone to be an address; the network
        // holds it with any.
        const auto held = address ? address : IpAddress::Parse(base + "%lo");
        if (held)
            Require(network.Contains(*held), "a network holds its first address");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckAddress(text);
    CheckEndpoint(text);
    CheckNetworks(text);
    return 0;
}
