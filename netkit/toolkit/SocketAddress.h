// Public. Socket addresses of either family from the address texts that the
// endpoints take, and the texts of the peers they hear from.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

// The family of socket that `address` needs: AF_INET6 for a text with a
// colon or a bracket (an IPv6 literal, well formed or not), AF_INET for any
// other, the empty text included.
int FamilyOf(const std::string& address);
// The family of the socket `handle` (SO_DOMAIN); AF_UNSPEC when unknown.
int FamilyOfSocket(int handle);

// A socket address for `address` and `port` (host order) on a socket of
// `family`. An IPv4 text is read as inet_addr reads it, so a text that is no
// address stays the all-ones address that the callers have always used; on
// an AF_INET6 socket it becomes its mapped form (::ffff:a.b.c.d). An IPv6
// text is read by IpAddress::Parse, its zone's interface looked up now. The
// empty text with `emptyIsAny` is the family's unspecified address. False,
// with errno set, for an IPv6 text on an AF_INET socket (EAFNOSUPPORT), an
// IPv6 text that is no address (EINVAL) or a zone without its interface
// (EADDRNOTAVAIL).
bool MakeSocketAddress(const std::string& address, uint16_t port, int family, bool emptyIsAny,
                       sockaddr_storage* out, socklen_t* length);

// The text of a peer's address: the dotted quad for an IPv4 peer and for an
// IPv4 peer that an IPv6 socket sees in the mapped form, RFC 5952's text
// (with its zone) for any other IPv6 peer; "" for another family.
std::string PeerText(const sockaddr_storage& address, socklen_t length);
// The port of an AF_INET or AF_INET6 address (host order); 0 for another.
uint16_t PeerPort(const sockaddr_storage& address);
// The same host: family and address (and an IPv6 zone) equal, port aside.
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b);
