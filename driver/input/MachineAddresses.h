// Public within the driver. Every address of this machine's interfaces that
// are up, loopback included: the addresses a Client IP may name (the Net
// page's list leaves loopback out where there are others, but a series on
// loopback is measured as well). The IPv4 addresses come first, dotted, then
// the IPv6 ones in RFC 5952's form, a link-local one with its interface as
// zone (fe80::1%eth0).
#pragma once

#include <ifaddrs.h>

#include <string>
#include <vector>

std::vector<std::string> MachineAddresses();
// The same of a list as getifaddrs gives it.
std::vector<std::string> MachineAddressesOf(const ifaddrs* list);

// Whether `address` (an IP address as IpAddress::Parse reads it) is one of
// `machine`'s: the same address, and for a link-local one the same
// interface, named or numbered (fe80::1%eth0 is fe80::1%2 where eth0 is
// interface 2).
bool ListsAddress(const std::vector<std::string>& machine, const std::string& address);

// Whether a Client IP is this machine's: an IPv4 address as the capture
// takes it (every address of a local route), an IPv6 address as the
// capture takes it or as an interface holds it.
bool OwnsClientAddress(const std::string& address);

// The Net page's Client IP list: `ipv4`, the IPv4 addresses offered (loopback
// left out where there are others) in the order given, then the IPv6
// addresses of `machine`, sorted, ::1 left out where any other address is
// offered.
std::vector<std::string> ClientAddressChoices(const std::vector<std::string>& ipv4,
                                              const std::vector<std::string>& machine);
