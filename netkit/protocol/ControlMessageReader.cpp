#include "ControlMessageReader.h"

#include <cstring>

#include "TestProtocol.h"

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr uint64_t kLowBits = 0x0101010101010101ULL;

// True when each of the eight bytes is a load byte: its top bit set and
// not 0xFF (no zero byte in the complement).
bool AllLoadBytes(uint64_t word) {
    const uint64_t complement = ~word;
    const bool anyFF = ((complement - kLowBits) & ~complement & kHighBits) != 0;
    return (word & kHighBits) == kHighBits && !anyFF;
}

// The first byte from `at` on that is no load byte, or `length`. A receive
// holds up to 128 KB of load; eight bytes at a time keep that cheap.
int SkipLoad(const unsigned char* bytes, int at, int length) {
    while (at + 8 <= length) {
        uint64_t word;
        std::memcpy(&word, bytes + at, sizeof(word));
        if (!AllLoadBytes(word))
            break;
        at += 8;
    }
    while (at < length && IsLoadByte(bytes[at]))
        ++at;
    return at;
}

}  // namespace

std::vector<ControlMessage> ControlMessageReader::Read(const char* data, int length) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::vector<ControlMessage> messages;
    for (int at = SkipLoad(bytes, 0, length); at < length; at = SkipLoad(bytes, at, length)) {
        const uint8_t tag = bytes[at];
        if (tag <= kLastTestId) {
            messages.push_back({tag, 0});
            ++at;
        } else if (tag == kLengthMessageTag && sender == Sender::Driver) {
            char whole[kLengthMessageSize] = {};
            for (int i = 0; i < kLengthMessageSize && at + i < length; ++i)
                whole[i] = static_cast<char>(bytes[at + i]);
            messages.push_back({tag, ReadLengthMessage(whole)});
            at += kLengthMessageSize;
        } else {
            return {};
        }
    }
    return messages;
}
