// Public. Host names to addresses of both families (getaddrinfo: A and AAAA
// records, /etc/hosts), and a connection to the first of them that answers,
// as ssh makes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "IpAddress.h"

class CClient;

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

    // Starts `client` on each of `addresses` in turn (CClient::Start to
    // `port` from `localAddress`), each attempt bounded by `timeoutMs`, until
    // one connects: that address, or nullopt when none did (the client then
    // holds the last attempt's error; none was tried when no address is of
    // the local address's family). A non-empty `localAddress` takes only the
    // addresses of its own family. The client's own connect timeout is kept
    // for its later starts.
    static std::optional<IpAddress> ConnectFirst(CClient& client,
                                                 const std::vector<IpAddress>& addresses,
                                                 uint16_t port,
                                                 const std::string& localAddress = "",
                                                 int timeoutMs = kAttemptTimeoutMs);
};
