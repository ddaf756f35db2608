// Public within the driver. The family the window looks the Node IP's host
// name up in (File > Host Name Lookup), kept with QSettings from one run to
// the next like the window's other settings.
#pragma once

#include <optional>

#include "toolkit/IpAddress.h"

// None (either, the first address that connects) until chosen otherwise.
std::optional<IpAddress::Family> HostNameFamily();
void SetHostNameFamily(std::optional<IpAddress::Family> family);
