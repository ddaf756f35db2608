// The number reading against the C library's conversions, which define
// the behaviour it follows (saturating where those would leave the range).
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "toolkit/TextNumbers.h"

namespace {

using fuzzsupport::Require;

int32_t ReferenceLeadingInteger(const std::string& text) {
    // strtoll stops at the first NUL, as the reading stops at any non-digit.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    // strtoll saturates at its own wider limits, so even a number too long for it lands beyond
    // these bounds: "99999999999" gives 2147483647.
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

// Takes digits with optional white space around them: " 42 " gives 42, while "-1", "4 2" and blank
// text give 0.
uint32_t ReferenceUnsignedText(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    // The cast keeps bytes from 0x80 up within the range isspace accepts where char is signed.
    while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) {
        ++first;
    }
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) {
        --last;
    }
    if (first == last) {
        return 0;
    }
    // strtoull would accept a sign and stop quietly at the first non-digit, so every character is
    // checked beforehand.
    for (size_t i = first; i < last; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return 0;
        }
    }
    const std::string digits = text.substr(first, last - first);
    // strtoull sets errno on overflow but never clears it; a leftover ERANGE would make a small
    // number saturate.
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
    if (errno == ERANGE || value > std::numeric_limits<uint32_t>::max()) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built with an explicit size, so NUL bytes in the input reach both readings.
    const std::string text(reinterpret_cast<const char*>(data), size);
    Require(ReadLeadingInteger(text) == ReferenceLeadingInteger(text),
            "ReadLeadingInteger reads as strtoll does, saturated to 32 bits");
    Require(ReadUnsignedText(text) == ReferenceUnsignedText(text),
            "ReadUnsignedText reads a whole unsigned number, saturated to 32 bits");
    return 0;
}
