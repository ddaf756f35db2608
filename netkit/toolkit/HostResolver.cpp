#include "HostResolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "Socket.h"

namespace {

bool Wanted(const IpAddress& address, HostResolver::Family family) {
    switch (family) {
        case HostResolver::Family::Ipv4Only:
            return address.IsV4();
        case HostResolver::Family::Ipv6Only:
            return !address.IsV4();
        case HostResolver::Family::Any:
            break;
    }
    return true;
}

int HintFamily(HostResolver::Family family) {
    switch (family) {
        case HostResolver::Family::Ipv4Only:
            return AF_INET;
        case HostResolver::Family::Ipv6Only:
            return AF_INET6;
        case HostResolver::Family::Any:
            break;
    }
    return AF_UNSPEC;
}

std::vector<IpAddress> Refuse(std::string* error, std::string reason) {
    if (error != nullptr)
        *error = std::move(reason);
    return {};
}

}  // namespace

std::vector<IpAddress> HostResolver::Resolve(const std::string& name, Family family,
                                             std::string* error) {
    if (const std::optional<IpAddress> literal = IpAddress::Parse(name)) {
        if (Wanted(*literal, family))
            return {*literal};
        return Refuse(error, "'" + name + "' is an " + (literal->IsV4() ? "IPv4" : "IPv6") +
                                 " address, where only " + (literal->IsV4() ? "IPv6" : "IPv4") +
                                 " addresses are used");
    }
    addrinfo hints{};
    hints.ai_family = HintFamily(family);
    // One entry per address, not one per socket type. No AI_ADDRCONFIG:
    // glibc counts no loopback address for it, so a host whose only IPv6
    // is ::1 would lose localhost's ::1; an address of a family that this
    // host cannot reach fails at once when tried (ENETUNREACH), and the
    // next one is tried.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int result = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); result != 0)
        return Refuse(error, ErrorText(ErrorCodeFromResolver(result)));
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    std::vector<IpAddress> addresses;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        const std::optional<IpAddress> address =
            IpAddress::FromSockaddr(entry->ai_addr, entry->ai_addrlen);
        if (!address || !Wanted(*address, family))
            continue;
        if (std::find(addresses.begin(), addresses.end(), *address) == addresses.end())
            addresses.push_back(*address);
    }
    if (addresses.empty())
        return Refuse(error, ErrorText(ErrorCodeFromResolver(EAI_NODATA)));
    return addresses;
}
