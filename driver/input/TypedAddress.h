// Public within the driver. The Node IP (--node) and the Client IP
// (--client) as a user types them, read the same way for the window and the
// command line: an IPv4 address, an IPv6 address (bare, in brackets, with
// the zone of a link-local one), for the node also a host name and, with
// the address, a port (192.0.2.1:20000, [2001:db8::1]:20000). Each front-end
// words its own message around the reason given here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "toolkit/IpAddress.h"

struct TypedAddress {
    enum class Kind { Ipv4, Ipv6, HostName };
    // Why a text was refused: digits and dots that make no IPv4 address, a
    // text with ':', '[', ']' or '%' that makes no IP address, or anything
    // else that is neither an address nor a host name.
    enum class Fault { NotIpv4, NotAnAddress, NotAName };

    Kind kind = Kind::HostName;
    // As the engine takes it: an IPv4 address as typed, an IPv6 address in
    // RFC 5952's form with its zone (2001:db8::1, fe80::1%eth0), without
    // brackets or port (an IPv4-mapped one as the IPv4 address it carries);
    // a host name as typed.
    std::string text;
    // The port typed with the address; none for an address alone.
    std::optional<uint16_t> port;

    // The address' family; none for a host name.
    std::optional<IpAddress::Family> Family() const;
};

// Either what was typed, or why not. `reason` is a sentence that starts with
// the text in quotes ('300.1.2.3' has a part above 255 ('300')), without a
// full stop.
struct TypedAddressReading {
    std::optional<TypedAddress> address;
    TypedAddress::Fault fault = TypedAddress::Fault::NotAName;
    std::string reason;
};

// The Node IP or --node. An IPv4 address is taken as the Node IP always took
// it (four numbers from 0 to 255 with dots between); an address with a port
// or an IPv6 address as IpEndpoint reads it; other texts are host names
// (StartInputCheck::IsHostNameText).
TypedAddressReading ReadNodeText(const std::string& text);
// The Client IP or --client: an IPv4 or IPv6 address, no port, no name.
TypedAddressReading ReadClientText(const std::string& text);

// "IPv4", "IPv6"
const char* FamilyName(IpAddress::Family family);
