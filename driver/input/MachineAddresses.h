// Public within the driver. Every IPv4 address of this machine's interfaces
// that are up, loopback included: the addresses a Client IP may name (the
// Net page's list leaves loopback out where there are others, but a series
// on loopback is measured as well).
#pragma once

#include <string>
#include <vector>

std::vector<std::string> MachineAddresses();

// Whether this machine owns the dotted address, as the kernel decides it: a
// datagram socket binds to it only then. That takes in every address of a
// local route (all of 127.0.0.0/8), as the capture does.
bool IsMachineAddress(const std::string& address);
