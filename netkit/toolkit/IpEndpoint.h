// Public. An address with the port that may go with it, as a user types
// it: 192.0.2.1:20000, [2001:db8::1]:20000, or the address alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "IpAddress.h"

struct IpEndpoint {
    IpAddress address;
    std::optional<uint16_t> port;  // 1 to 65535; nullopt when none was typed

    // An address as IpAddress::Parse reads it, then optionally ':' and a
    // port from 1 to 65535 (decimal digits only). An IPv6 address takes a
    // port only in brackets: 2001:db8::1:20000 would be an address of its
    // own, so it is read as one (and refused, its last group being too
    // long). nullopt then, and `error` says what was wrong.
    static std::optional<IpEndpoint> Parse(std::string_view text, std::string* error = nullptr);

    // 192.0.2.1:20000, [2001:db8::1]:20000; the address alone without port.
    std::string Text() const;
};
