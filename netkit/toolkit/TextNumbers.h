// Public. The ways the programs read numbers typed or stored as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// As atoi reads a text: leading white space, an optional sign, then the
// digits up to the first other character; 0 without digits. Values beyond
// the signed 32-bit range stop at its ends instead of wrapping.
int32_t ReadLeadingInteger(std::string_view text);

// The whole text (surrounding white space aside) as an unsigned decimal
// number; 0 when it is not one. Values beyond 32 bits stop at the maximum.
uint32_t ReadUnsignedText(std::string_view text);

// A command-line number: decimal digits only (leading zeros allowed), no
// sign or white space, from low to high; nothing otherwise.
std::optional<uint32_t> ReadOptionNumber(std::string_view text, uint32_t low, uint32_t high);
