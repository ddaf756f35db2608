#include "HostNameLookup.h"

#include <netdb.h>
#include <sys/socket.h>

std::string LookUpHostName(const std::string& name, std::optional<IpAddress::Family> family) {
    addrinfo hints{};
    hints.ai_family = !family ? AF_UNSPEC : *family == IpAddress::Family::V4 ? AF_INET : AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0)
        return std::string();
    std::string first;
    for (const addrinfo* entry = found; entry != nullptr && first.empty(); entry = entry->ai_next) {
        if (const auto address = IpAddress::FromSockaddr(entry->ai_addr, entry->ai_addrlen))
            first = address->Text();
    }
    ::freeaddrinfo(found);
    return first;
}
