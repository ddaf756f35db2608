#include "StartInputCheck.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "measure/TrafficFilter.h"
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

// Digits and dots alone: meant as an address, so never taken for a name.
bool LooksNumeric(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0 || c == '.'; });
}

std::string AddressList(const std::vector<std::string>& addresses) {
    if (addresses.empty())
        return "this machine has none";
    std::string list;
    for (const std::string& address : addresses)
        list += (list.empty() ? "" : ", ") + address;
    return list;
}

}  // namespace

StartInputCheck::StartInputCheck(Resolver resolve, LocalAddresses localAddresses,
                                 OwnsAddress ownsAddress)
    : resolve(std::move(resolve)),
      localAddresses(std::move(localAddresses)),
      ownsAddress(std::move(ownsAddress)) {}

std::optional<StartInputProblem> StartInputCheck::CheckNetPage(
    const std::string& portText, const std::string& nodeText, const std::string& clientText) const {
    if (auto problem = CheckPort(portText))
        return problem;
    if (auto problem = CheckNode(nodeText))
        return problem;
    return CheckClient(clientText);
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
    if (IsBlank(text)) {
        return Problem(Field::NodeIp, std::string("The Node IP is empty: it needs the node's IPv4 "
                                                  "address (such as ") +
                                          kExampleAddress + ") or its host name.");
    }
    if (IsDottedQuad(text))
        return std::nullopt;
    if (LooksNumeric(text)) {
        return Problem(Field::NodeIp, "The Node IP " + Quoted(text) +
                                          " is not an IPv4 address: it needs four numbers from 0 "
                                          "to 255 with dots between, such as " +
                                          kExampleAddress + ".");
    }
    if (!IsHostNameText(text)) {
        return Problem(Field::NodeIp, "The Node IP " + Quoted(text) +
                                          " is neither an IPv4 address nor a host name: it needs "
                                          "an address such as " +
                                          kExampleAddress +
                                          " or a name of letters, digits, hyphens and dots.");
    }
    if (!resolve || resolve(text).empty()) {
        return Problem(Field::NodeIp, "The Node IP " + Quoted(text) +
                                          " is a host name that this machine cannot look up: it "
                                          "needs the node's IPv4 address or a name that resolves "
                                          "to one.");
    }
    return std::nullopt;
}

std::optional<StartInputProblem> StartInputCheck::CheckClient(const std::string& text) const {
    const std::vector<std::string> local =
        localAddresses ? localAddresses() : std::vector<std::string>{};
    const std::string choices = " (" + AddressList(local) + ").";
    if (IsBlank(text)) {
        return Problem(
            Field::ClientIp,
            "The Client IP is empty: it needs one of this machine's IPv4 addresses" + choices);
    }
    if (!IsDottedQuad(text)) {
        return Problem(Field::ClientIp, "The Client IP " + Quoted(text) +
                                            " is not an IPv4 address: it needs one of this "
                                            "machine's addresses" +
                                            choices);
    }
    const bool owned = ownsAddress ? ownsAddress(text)
                                   : std::find(local.begin(), local.end(), text) != local.end();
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
