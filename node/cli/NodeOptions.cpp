#include "NodeOptions.h"

#include <arpa/inet.h>

#include <optional>

#include "ProjectVersion.h"
#include "toolkit/TextNumbers.h"

namespace {

NodeOptions Invalid(std::string error) {
    NodeOptions options;
    options.mode = NodeOptions::Mode::Invalid;
    options.error = std::move(error);
    return options;
}

bool IsIpv4Address(const std::string& text) {
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// A text with a colon or a bracket is meant as IPv6 and told what is wrong
// with it; any other is held to IPv4 as it always was.
bool IsIpv6Text(const std::string& text) {
    return text.find_first_of(":[]") != std::string::npos;
}

// Given more than once, --allow adds networks; given at all, it replaces
// what the environment says. False, with the error, for a bad network.
bool ReadAllowed(std::vector<std::string> allowLists, std::string_view allowVariable,
                 NodeOptions& options) {
    std::string source = "--allow";
    if (allowLists.empty() && !allowVariable.empty()) {
        allowLists.emplace_back(allowVariable);
        source = NodeOptions::kAllowVariable;
    }
    for (const std::string& list : allowLists) {
        std::string error;
        const auto networks = IpNetwork::ParseList(list, &error);
        if (!networks) {
            options.error = source + ": " + error;
            return false;
        }
        options.allowed.insert(options.allowed.end(), networks->begin(), networks->end());
    }
    return true;
}

}  // namespace

NodeOptions NodeOptions::Parse(const std::vector<std::string>& arguments,
                               std::string_view allowVariable) {
    NodeOptions options;
    if (arguments.empty()) {
        // The window serves the same drivers as a node without one.
        if (!ReadAllowed({}, allowVariable, options))
            return Invalid(options.error);
        return options;
    }

    std::optional<std::string> host, port;
    std::vector<std::string> allowLists;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            options.mode = Mode::Help;
            return options;
        }
        if (argument == "--version") {
            options.mode = Mode::Version;
            return options;
        }
        std::string name = argument;
        std::optional<std::string> value;
        if (const size_t equals = argument.find('=');
            argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        if (name != "--host" && name != "--port" && name != "--allow") {
            if (argument.rfind("-", 0) == 0 && argument != "-")
                return Invalid("unknown option '" + argument + "'");
            return Invalid("unexpected argument '" + argument + "'");
        }
        if (!value) {
            if (i + 1 >= arguments.size())
                return Invalid("option '" + name + "' needs a value");
            value = arguments[++i];
        }
        if (name == "--allow")
            allowLists.push_back(*value);
        else
            (name == "--host" ? host : port) = *value;
    }

    if (!host)
        return Invalid("--host ADDRESS is needed to host without the window");
    if (IsIpv6Text(*host)) {
        std::string error;
        const std::optional<IpAddress> address = IpAddress::Parse(*host, &error);
        if (!address)
            return Invalid(error);
        if (address->IsV4Mapped())
            return Invalid("'" + *host + "' is an IPv4-mapped address: host on " +
                           IpAddress::V4(*address->Ipv4()).Text() + " instead");
        options.address = address->Text();
    } else {
        if (!IsIpv4Address(*host))
            return Invalid("'" + *host + "' is not an IPv4 address (dotted, like 192.0.2.1)");
        options.address = *host;
    }
    if (port) {
        const std::optional<uint32_t> number = ReadOptionNumber(*port, 1, 65535);
        if (!number)
            return Invalid("'" + *port + "' is not a port (a number from 1 to 65535)");
        options.port = static_cast<uint16_t>(*number);
    }
    if (!ReadAllowed(std::move(allowLists), allowVariable, options))
        return Invalid(options.error);
    options.mode = Mode::Headless;
    return options;
}

std::string NodeOptions::Usage() {
    return "Usage: Morquin                            open the node's window\n"
           "       Morquin --host ADDRESS [--port N]  host without a window\n"
           "               [--allow CIDR[,CIDR...]]\n"
           "       Morquin --help | --version\n"
           "\n"
           "Takes part in the throughput tests that Velthar drivers run against this\n"
           "machine, measuring by capturing the traffic of the interface of ADDRESS.\n"
           "\n"
           "Options:\n"
           "  --host ADDRESS  a local IPv4 or IPv6 address (192.0.2.10, 2001:db8::10,\n"
           "                  fe80::10%eth0): capture on its interface; the UDP load\n"
           "                  is sent and received on it. Drivers connect on every\n"
           "                  address of both families\n"
           "  --port N        TCP port for the drivers and UDP port of the load,\n"
           "                  1 to 65535 (default 20000)\n"
           "  --allow CIDR[,CIDR...]\n"
           "                  serve drivers only from these networks (192.0.2.0/24,\n"
           "                  2001:db8:7::/48, or an address alone; an IPv4 driver\n"
           "                  that comes over IPv6 as ::ffff:a.b.c.d is held to the\n"
           "                  IPv4 networks); any other connection is closed\n"
           "                  at once with a line 'driver ADDRESS refused' (at most\n"
           "                  one a second, with a count of those left out). May be\n"
           "                  given more than once. Without it, MORQUIN_ALLOW in the\n"
           "                  environment is read the same way (by the window\n"
           "                  too); without either, every driver is served\n"
           "  --help          show this text and exit\n"
           "  --version       show the version and exit\n"
           "\n"
           "Without a window the node prints a line when hosting starts, one per\n"
           "second (connected drivers, download and upload in KB/s, 1 KB = 1000\n"
           "bytes) and one for each driver that connects or leaves. SIGINT, SIGTERM\n"
           "or SIGHUP stops it as the Stop button does: every connected driver gets its\n"
           "StopMessage, and the exit status is 0. A failure to host prints the\n"
           "failed part's error and exits with status 1; a bad command line exits\n"
           "with status 2.\n";
}

std::string NodeOptions::Version() {
    return "Morquin " NETKIT_VERSION "\n";
}
