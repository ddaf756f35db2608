#include "HostNameLookup.h"

#include "toolkit/HostResolver.h"

std::string LookUpHostName(const std::string& name, std::optional<IpAddress::Family> family) {
    const HostResolver::Family wanted = !family ? HostResolver::Family::Any
                                        : *family == IpAddress::Family::V4
                                            ? HostResolver::Family::Ipv4Only
                                            : HostResolver::Family::Ipv6Only;
    const std::vector<IpAddress> addresses = HostResolver::Resolve(name, wanted);
    return addresses.empty() ? std::string() : addresses.front().Text();
}
