#include "SocketAddress.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "IpAddress.h"

int FamilyOf(const std::string& address) {
    return address.find_first_of(":[") == std::string::npos ? AF_INET : AF_INET6;
}

int FamilyOfSocket(int handle) {
    int domain = AF_UNSPEC;
    socklen_t length = sizeof(domain);
    if (::getsockopt(handle, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0)
        return AF_UNSPEC;
    return domain;
}

namespace {

bool MakeIpv4Address(const std::string& address, uint16_t port, int family, bool emptyIsAny,
                     sockaddr_storage* out, socklen_t* length) {
    const in_addr_t ipv4 =
        (emptyIsAny && address.empty()) ? htonl(INADDR_ANY) : ::inet_addr(address.c_str());
    *out = {};
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        // Every address of an IPv6 socket is "::", which also takes IPv4
        // peers when IPV6_V6ONLY is off; any other IPv4 address is mapped.
        if (!(emptyIsAny && address.empty())) {
            v6->sin6_addr.s6_addr[10] = 0xFF;
            v6->sin6_addr.s6_addr[11] = 0xFF;
            std::memcpy(&v6->sin6_addr.s6_addr[12], &ipv4, sizeof ipv4);
        }
        *length = sizeof(sockaddr_in6);
        return true;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = ipv4;
    *length = sizeof(sockaddr_in);
    return true;
}

}  // namespace

bool MakeSocketAddress(const std::string& address, uint16_t port, int family, bool emptyIsAny,
                       sockaddr_storage* out, socklen_t* length) {
    if (FamilyOf(address) == AF_INET)
        return MakeIpv4Address(address, port, family, emptyIsAny, out, length);
    if (family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return false;
    }
    const std::optional<IpAddress> parsed = IpAddress::Parse(address);
    if (!parsed) {
        errno = EINVAL;
        return false;
    }
    if (!parsed->ToSockaddr(port, out, length)) {
        errno = EADDRNOTAVAIL;
        return false;
    }
    return true;
}

std::string PeerText(const sockaddr_storage& address, socklen_t length) {
    const std::optional<IpAddress> peer =
        IpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&address), length);
    if (!peer)
        return std::string();
    return peer->Unmapped().Text();
}

uint16_t PeerPort(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
    if (a.ss_family == AF_INET6) {
        const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_scope_id == y.sin6_scope_id &&
               std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    return false;
}
