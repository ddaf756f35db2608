// Public. Host names to addresses of both families (getaddrinfo: A and AAAA
// records, /etc/hosts), in the order a connection tries them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "IpAddress.h"

class HostResolver {
  public:
    // Which addresses of a name to use: the driver's -4 / -6 and its menu.
    enum class Family { Any, Ipv4Only, Ipv6Only };

    // A connection attempt to one address of several waits this long at
    // most before the next address is tried.
    static constexpr int kAttemptTimeoutMs = 3000;

    // `name`: an address as IpAddress::Parse reads it (then that address
    // alone), or a host name. Its addresses in getaddrinfo's order (the
    // system's preference, RFC 6724), each once, less those of the family
    // not wanted. Empty when there is none; `error` (when given) then holds
    // the error table's text of the lookup's failure ("WSAHOST_NOT_FOUND\n
    // Host not found", ...), or a sentence about an address literal of the
    // family not wanted.
    static std::vector<IpAddress> Resolve(const std::string& name, Family family = Family::Any,
                                          std::string* error = nullptr);
};
