#include "StartInputCheck.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "TypedAddress.h"
#include "toolkit/TextNumbers.h"

namespace {

using Field = StartInputProblem::Field;

constexpr size_t kMaxHostNameLength = 253;
constexpr size_t kMaxLabelLength = 63;
// The engine reads this many characters of the Seconds text.
constexpr size_t kSecondsTextLength = 9;
constexpr const char* kExampleAddress = "192.168.1.20";

StartInputProblem Problem(Field field, std::string message) {
    return StartInputProblem{field, std::move(message)};
}

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

bool IsBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isspace(c) != 0; });
}

using Fault = TypedAddress::Fault;
using Family = IpAddress::Family;

constexpr const char* kAddressForms =
    "It needs an IPv4 address such as 192.168.1.20, an IPv6 address such as 2001:db8::20, "
    "or a host name.";

std::string AddressList(const std::vector<std::string>& addresses) {
    if (addresses.empty())
        return "this machine has none";
    std::string list;
    for (const std::string& address : addresses)
        list += (list.empty() ? "" : ", ") + address;
    return list;
}

bool AllIpv4(const std::vector<std::string>& addresses) {
    return std::all_of(addresses.begin(), addresses.end(), [](const std::string& address) {
        return address.find(':') == std::string::npos;
    });
}

// "the node's IPv4 address", "the node's IPv6 address", "the node's IP address"
std::string NodeAddressWords(std::optional<Family> family) {
    return std::string("the node's ") + (family ? FamilyName(*family) : "IP") + " address";
}

std::optional<Family> FamilyOf(const TypedAddressReading& reading) {
    return reading.address ? reading.address->Family() : std::nullopt;
}

// Asks a resolver that knows no family, and keeps only an address of the
// family wanted.
StartInputCheck::FamilyResolver KeepingFamily(StartInputCheck::Resolver resolve) {
    if (!resolve)
        return nullptr;
    return [resolve = std::move(resolve)](const std::string& name,
                                          std::optional<Family> family) -> std::string {
        const std::string address = resolve(name);
        const std::optional<IpAddress> parsed = IpAddress::Parse(address);
        if (family && parsed && parsed->GetFamily() != *family)
            return std::string();
        return address;
    };
}

}  // namespace

StartInputCheck::StartInputCheck(Resolver resolve, LocalAddresses localAddresses,
                                 OwnsAddress ownsAddress)
    : StartInputCheck(KeepingFamily(std::move(resolve)), std::move(localAddresses),
                      std::move(ownsAddress)) {}

StartInputCheck::StartInputCheck(FamilyResolver resolve, LocalAddresses localAddresses,
                                 OwnsAddress ownsAddress)
    : resolve(std::move(resolve)),
      localAddresses(std::move(localAddresses)),
      ownsAddress(std::move(ownsAddress)) {}

std::optional<StartInputProblem> StartInputCheck::CheckNetPage(
    const std::string& portText, const std::string& nodeText, const std::string& clientText) const {
    return CheckNetPage(portText, nodeText, clientText, std::nullopt);
}

std::optional<StartInputProblem> StartInputCheck::CheckNetPage(
    const std::string& portText, const std::string& nodeText, const std::string& clientText,
    std::optional<Family> hostNameFamily) const {
    if (auto problem = CheckPort(portText))
        return problem;
    // A name is looked up where it can be reached from the Client IP.
    const std::optional<Family> lookUpIn =
        hostNameFamily ? hostNameFamily : FamilyOf(ReadClientText(clientText));
    if (auto problem = CheckNode(nodeText, lookUpIn))
        return problem;
    if (auto problem = CheckClient(clientText))
        return problem;
    return CheckFamilies(nodeText, clientText, hostNameFamily);
}

std::optional<StartInputProblem> StartInputCheck::CheckFamilies(
    const std::string& nodeText, const std::string& clientText,
    std::optional<Family> hostNameFamily) const {
    const TypedAddressReading node = ReadNodeText(nodeText);
    const std::optional<Family> client = FamilyOf(ReadClientText(clientText));
    if (!node.address || !client)
        return std::nullopt;
    const std::string clientWords = "The Client IP " + Quoted(ClientText(clientText)) + " is an " +
                                    FamilyName(*client) + " address";
    if (const std::optional<Family> literal = node.address->Family()) {
        if (*literal == *client)
            return std::nullopt;
        return Problem(Field::ClientIp,
                       clientWords + " and the Node IP " + Quoted(node.address->text) + " an " +
                           FamilyName(*literal) + " one: both need the same IP version.");
    }
    if (!hostNameFamily || *hostNameFamily == *client)
        return std::nullopt;
    return Problem(Field::ClientIp, clientWords + ", but the Node IP " + Quoted(nodeText) +
                                        " is looked up as " + FamilyName(*hostNameFamily) +
                                        " only: it needs an " + FamilyName(*hostNameFamily) +
                                        " address of this machine, or another choice under "
                                        "File > Host Name Lookup.");
}

std::string StartInputCheck::NodeText(const std::string& typed) {
    const TypedAddressReading reading = ReadNodeText(typed);
    return reading.address ? reading.address->text : typed;
}

std::string StartInputCheck::ClientText(const std::string& typed) {
    const TypedAddressReading reading = ReadClientText(typed);
    return reading.address ? reading.address->text : typed;
}

bool StartInputCheck::IsHostNameText(const std::string& text) {
    if (text.empty() || text.size() > kMaxHostNameLength)
        return false;
    // One trailing dot names the root and is allowed.
    const std::string name = text.back() == '.' ? text.substr(0, text.size() - 1) : text;
    size_t start = 0;
    while (start <= name.size()) {
        const size_t dot = std::min(name.find('.', start), name.size());
        const std::string label = name.substr(start, dot - start);
        if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' ||
            label.back() == '-')
            return false;
        const bool allowed = std::all_of(label.begin(), label.end(), [](unsigned char c) {
            return std::isalnum(c) != 0 || c == '-';
        });
        if (!allowed)
            return false;
        start = dot + 1;
    }
    return true;
}

std::optional<StartInputProblem> StartInputCheck::CheckNode(const std::string& text) const {
    return CheckNode(text, std::nullopt);
}

std::optional<StartInputProblem> StartInputCheck::CheckNode(const std::string& text,
                                                            std::optional<Family> family) const {
    if (IsBlank(text)) {
        return Problem(Field::NodeIp, std::string("The Node IP is empty: it needs the node's IPv4 "
                                                  "address (such as ") +
                                          kExampleAddress + ") or its host name.");
    }
    const TypedAddressReading reading = ReadNodeText(text);
    if (!reading.address) {
        switch (reading.fault) {
            case Fault::NotIpv4:
                return Problem(Field::NodeIp, "The Node IP " + Quoted(text) +
                                                  " is not an IPv4 address: it needs four numbers "
                                                  "from 0 to 255 with dots between, such as " +
                                                  kExampleAddress + ".");
            case Fault::NotAnAddress:
                return Problem(Field::NodeIp,
                               "The Node IP " + reading.reason + ". " + kAddressForms);
            case Fault::NotAName:
                break;
        }
        return Problem(Field::NodeIp, "The Node IP " + Quoted(text) +
                                          " is neither an IPv4 address nor a host name: it needs "
                                          "an address such as " +
                                          kExampleAddress +
                                          " or a name of letters, digits, hyphens and dots.");
    }
    const TypedAddress& address = *reading.address;
    if (address.port) {
        return Problem(Field::NodeIp, "The Node IP " + Quoted(text) +
                                          " has a port: it needs the address alone (" +
                                          address.text + "), and the port goes in Node Port.");
    }
    if (address.kind != TypedAddress::Kind::HostName)
        return std::nullopt;
    if (!resolve || resolve(text, family).empty()) {
        return Problem(Field::NodeIp, "The Node IP " + Quoted(text) +
                                          " is a host name that this machine cannot look up: it "
                                          "needs " +
                                          NodeAddressWords(family) +
                                          " or a name that resolves to one.");
    }
    return std::nullopt;
}

std::optional<StartInputProblem> StartInputCheck::CheckClient(const std::string& text) const {
    const std::vector<std::string> local =
        localAddresses ? localAddresses() : std::vector<std::string>{};
    const std::string choices = " (" + AddressList(local) + ").";
    if (IsBlank(text)) {
        return Problem(Field::ClientIp, std::string("The Client IP is empty: it needs one of this "
                                                    "machine's ") +
                                            (AllIpv4(local) ? "IPv4 addresses" : "addresses") +
                                            choices);
    }
    const TypedAddressReading reading = ReadClientText(text);
    if (!reading.address && reading.fault == Fault::NotAnAddress) {
        return Problem(Field::ClientIp, "The Client IP " + reading.reason +
                                            ". It needs one of this machine's addresses" + choices);
    }
    if (!reading.address) {
        return Problem(Field::ClientIp, "The Client IP " + Quoted(text) +
                                            " is not an IPv4 address: it needs one of this "
                                            "machine's addresses" +
                                            choices);
    }
    const std::string& address = reading.address->text;
    const bool owned = ownsAddress ? ownsAddress(address)
                                   : std::find(local.begin(), local.end(), address) != local.end();
    if (!owned) {
        return Problem(Field::ClientIp, "The Client IP " + Quoted(text) +
                                            " is not an address of this machine: it needs one of "
                                            "its own addresses" +
                                            choices);
    }
    return std::nullopt;
}

std::optional<StartInputProblem> StartInputCheck::CheckPort(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t");
    const std::string digits =
        first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    if (ReadOptionNumber(digits, 1, 65535))
        return std::nullopt;
    if (IsBlank(text)) {
        return Problem(Field::NodePort,
                       "The Node Port is empty: it needs the node's port, a number from 1 to "
                       "65535 (a node listens on 20000 unless told otherwise).");
    }
    return Problem(Field::NodePort, "The Node Port " + Quoted(text) +
                                        " is not a port: it needs a number from 1 to 65535.");
}

std::optional<StartInputProblem> StartInputCheck::CheckSeconds(const std::string& text) {
    // A length of 0 would connect, empty every record and run nothing.
    if (ReadLeadingInteger(text.substr(0, kSecondsTextLength)) >= 1)
        return std::nullopt;
    return Problem(
        Field::TestLength,
        "The time length per test needs a number of seconds from 1 to 999, not '" + text + "'.");
}
