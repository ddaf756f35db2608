// Public within the driver. Every IPv4 address of this machine's interfaces
// that are up, loopback included: the addresses a Client IP may name (the
// Net page's list leaves loopback out where there are others, but a series
// on loopback is measured as well).
#pragma once

#include <string>
#include <vector>

std::vector<std::string> MachineAddresses();
