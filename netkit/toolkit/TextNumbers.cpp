/*
 * Parses decimal numbers under three policies for bad input: ReadLeadingInteger keeps the digits
 * it finds and saturates, ReadUnsignedText turns malformed text into 0 and saturates, and
 * ReadOptionNumber refuses malformed and out-of-range text alike.
 */
#include "TextNumbers.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace {

// The range from \t to \r also covers line feed, vertical tab and form feed.
bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

}  // namespace

int32_t ReadLeadingInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // One past the largest magnitude either sign can hold: enough to saturate.
    constexpr int64_t kBeyond = int64_t{std::numeric_limits<int32_t>::max()} + 2;
    int64_t magnitude = 0;
    // Capping at each step keeps the 64-bit product from overflowing on long input. "-2147483649"
    // reaches the cap 2147483649 and is then clamped to -2147483648.
    for (; i < text.size() && IsDigit(text[i]); ++i)
        magnitude = std::min(magnitude * 10 + (text[i] - '0'), kBeyond);
    const int64_t value = negative ? -magnitude : magnitude;
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

uint32_t ReadUnsignedText(std::string_view text) {
    text = Trimmed(text);
    if (text.empty())
        return 0;
    uint64_t value = 0;
    for (char c : text) {
        // Signs and inner spaces end here too: "-5" and "12 3" both give 0.
        if (!IsDigit(c))
            return 0;
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(c - '0'),
                                   std::numeric_limits<uint32_t>::max());
    }
    return static_cast<uint32_t>(value);
}

std::optional<uint32_t> ReadOptionNumber(std::string_view text, uint32_t low, uint32_t high) {
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint32_t parsed = 0;
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // from_chars reports a value above 4294967295 as a failure and does not wrap it. With low 1
    // and high 10, "007" gives 7 and "11" nothing.
    if (failure != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high)
        return std::nullopt;
    return parsed;
}
