// Internal to the capture tests. IPv6 on a namespace pair's link, made
// quiet enough that the link's counters hold the test's datagrams alone.
#pragma once

#include <string>
#include <vector>

#include "NetnsPair.h"

namespace measuretest {

// The test's addresses (of 2001:db8::/64), usable at once (no duplicate
// address detection); no router solicitations from either end. The pair's
// own IPv6 addresses are these: they are replaced, not added twice.
constexpr const char* kIpv6Node = "2001:db8::1";
constexpr const char* kIpv6Driver = "2001:db8::2";
void AddIpv6Addresses(const testsupport::NetnsPair& pair);

// Address resolution would add frames to the link's counts (neighbour
// discovery datagrams, or ARP over IPv4): each end learns the other side's
// addresses for good.
void PinNeighbours(const testsupport::NetnsPair& pair, const std::vector<std::string>& nodeSide,
                   const std::vector<std::string>& driverSide);

// The listener reports of fresh IPv6 addresses go on for a moment: waits
// until the link has carried nothing for a while (fails after 15 s).
void WaitForQuietLink(const testsupport::NetnsPair& pair);

}  // namespace measuretest
