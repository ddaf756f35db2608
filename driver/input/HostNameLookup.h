// Public within the driver. The Node IP's host name looked up as Start
// checks it: the first address of the family asked for.
#pragma once

#include <optional>
#include <string>

#include "toolkit/IpAddress.h"

// The first address `name` stands for, in `family` (none: either, in the
// resolver's order), as IpAddress::Text writes it; "" when there is none.
std::string LookUpHostName(const std::string& name, std::optional<IpAddress::Family> family);
