#include "TypedAddress.h"

#include <algorithm>
#include <cctype>

#include "StartInputCheck.h"
#include "measure/TrafficFilter.h"
#include "toolkit/IpEndpoint.h"

namespace {

using Fault = TypedAddress::Fault;
using Kind = TypedAddress::Kind;

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

// Digits and dots alone: meant as an IPv4 address, so never taken for a name.
bool LooksNumeric(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0 || c == '.'; });
}

// Only an IP address (or one with a port) holds these; a host name never.
bool HasAddressMarks(const std::string& text) {
    return text.find_first_of(":[]%") != std::string::npos;
}

TypedAddressReading Refused(Fault fault, std::string reason) {
    TypedAddressReading reading;
    reading.fault = fault;
    reading.reason = std::move(reason);
    return reading;
}

TypedAddressReading Accepted(Kind kind, std::string text, std::optional<uint16_t> port = {}) {
    TypedAddressReading reading;
    reading.address = TypedAddress{kind, std::move(text), port};
    return reading;
}

// A parsed address; an IPv4-mapped one (::ffff:192.0.2.1) is the IPv4
// address it carries, which is how its peer sees it.
TypedAddressReading AcceptedAddress(const IpAddress& address, std::optional<uint16_t> port = {}) {
    if (const std::optional<uint32_t> ipv4 = address.Ipv4())
        return Accepted(Kind::Ipv4, IpAddress::V4(*ipv4).Text(), port);
    return Accepted(Kind::Ipv6, address.Text(), port);
}

// Why digits and dots make no IPv4 address, in IpAddress' words.
std::string Ipv4Reason(const std::string& text) {
    std::string reason;
    if (!IpAddress::Parse(text, &reason))
        return reason;
    return Quoted(text) + " is not an IPv4 address";
}

}  // namespace

std::optional<IpAddress::Family> TypedAddress::Family() const {
    switch (kind) {
        case Kind::Ipv4:
            return IpAddress::Family::V4;
        case Kind::Ipv6:
            return IpAddress::Family::V6;
        case Kind::HostName:
            break;
    }
    return std::nullopt;
}

TypedAddressReading ReadNodeText(const std::string& text) {
    if (IsDottedQuad(text))
        return Accepted(Kind::Ipv4, text);
    if (LooksNumeric(text))
        return Refused(Fault::NotIpv4, Ipv4Reason(text));
    // node.example:20000: a port goes with an address only.
    const size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos &&
        !LooksNumeric(text.substr(0, colon)) &&
        StartInputCheck::IsHostNameText(text.substr(0, colon)))
        return Refused(Fault::NotAnAddress,
                       Quoted(text) + " is a host name with a port, where the name goes alone");
    if (HasAddressMarks(text)) {
        std::string reason;
        const std::optional<IpEndpoint> endpoint = IpEndpoint::Parse(text, &reason);
        if (!endpoint)
            return Refused(Fault::NotAnAddress, reason);
        return AcceptedAddress(endpoint->address, endpoint->port);
    }
    if (StartInputCheck::IsHostNameText(text))
        return Accepted(Kind::HostName, text);
    return Refused(Fault::NotAName, Quoted(text) + " is neither an IP address nor a host name");
}

TypedAddressReading ReadClientText(const std::string& text) {
    if (IsDottedQuad(text))
        return Accepted(Kind::Ipv4, text);
    if (!HasAddressMarks(text)) {
        return Refused(
            LooksNumeric(text) ? Fault::NotIpv4 : Fault::NotAName,
            LooksNumeric(text) ? Ipv4Reason(text) : Quoted(text) + " is not an IP address");
    }
    std::string reason;
    const std::optional<IpAddress> address = IpAddress::Parse(text, &reason);
    if (!address)
        return Refused(Fault::NotAnAddress, reason);
    return AcceptedAddress(*address);
}

const char* FamilyName(IpAddress::Family family) {
    return family == IpAddress::Family::V4 ? "IPv4" : "IPv6";
}
