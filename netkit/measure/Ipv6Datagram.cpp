#include "Ipv6Datagram.h"

namespace {

constexpr int kHopByHop = 0;
constexpr int kTcp = 6;
constexpr int kUdp = 17;
constexpr int kRouting = 43;
constexpr int kFragment = 44;
constexpr int kAuthentication = 51;
constexpr int kDestinationOptions = 60;
constexpr int kTcpFixedHeader = 20;
constexpr int kUdpHeader = 8;
constexpr int kFragmentHeader = 8;
constexpr uint8_t kPad1 = 0;
constexpr uint8_t kJumboOption = 0xC2;
constexpr uint32_t kLongestPayloadField = 65535;

inline uint8_t Byte(const char* p, int index) {
    return static_cast<uint8_t>(p[index]);
}

inline uint32_t Be16(const char* p, int index) {
    return Byte(p, index) * 256u + Byte(p, index + 1);
}

inline uint32_t Be32(const char* p, int index) {
    return Be16(p, index) << 16 | Be16(p, index + 2);
}

bool IsExtension(int next) {
    return next == kHopByHop || next == kRouting || next == kFragment || next == kAuthentication ||
           next == kDestinationOptions;
}

// The header's size from its first two bytes (RFC 8200, 4.3 to 4.6; AH's
// length counts 4-byte units less 2, RFC 4302).
int ExtensionSize(int type, const char* header) {
    if (type == kFragment)
        return kFragmentHeader;
    if (type == kAuthentication)
        return (Byte(header, 1) + 2) * 4;
    return (Byte(header, 1) + 1) * 8;
}

// Hop-by-hop options from `at` to `end`: whether a jumbo payload option is
// there and its length; false when an option runs past the header.
bool ReadHopByHop(const char* data, int at, int end, bool* jumbo, uint32_t* jumboLength) {
    for (int option = at + 2; option < end;) {
        const uint8_t type = Byte(data, option);
        if (type == kPad1) {
            ++option;
            continue;
        }
        if (option + 2 > end)
            return false;
        const int size = 2 + Byte(data, option + 1);
        if (option + size > end)
            return false;
        if (type == kJumboOption) {
            if (size != 6)
                return false;
            *jumbo = true;
            *jumboLength = Be32(data, option + 2);
        }
        option += size;
    }
    return true;
}

}  // namespace

Ipv6Datagram::Verdict Ipv6Datagram::Decode(const char* data, int readable, uint32_t length,
                                           Ipv6Datagram* out) {
    if (length < static_cast<uint32_t>(kHeaderBytes))
        return kTruncated;
    if (readable < kHeaderBytes)
        return readable >= 1 && (Byte(data, 0) >> 4) != 6 ? kNotIpv6 : kPastSnapshot;
    if ((Byte(data, 0) >> 4) != 6)
        return kNotIpv6;
    Ipv6Datagram d{};
    d.source = reinterpret_cast<const uint8_t*>(data + 8);
    d.destination = reinterpret_cast<const uint8_t*>(data + 24);
    const uint32_t payloadLength = Be16(data, 4);
    if (payloadLength != 0 && kHeaderBytes + payloadLength > length)
        return kTruncated;
    // Headers end where the datagram does; with a payload length of 0 the
    // link's length bounds them until the jumbo option or its absence says.
    const uint32_t datagramEnd = payloadLength != 0 ? kHeaderBytes + payloadLength : length;
    const int end = datagramEnd < static_cast<uint32_t>(kMaxHeaderBytes + kTcpFixedHeader)
                        ? static_cast<int>(datagramEnd)
                        : kMaxHeaderBytes + kTcpFixedHeader;
    // Any header that runs past `end` (the datagram's end, or as far as
    // headers may go) and past `readable` is refused for the first of the
    // two it passes.
    auto fits = [&](int until, Verdict* refusal) {
        if (until > end) {
            *refusal = static_cast<uint32_t>(until) > datagramEnd ? kTruncated : kChainTooLong;
            return false;
        }
        if (until > readable) {
            *refusal = kPastSnapshot;
            return false;
        }
        return true;
    };

    Verdict refusal = kDecoded;
    bool jumbo = false;
    uint32_t jumboLength = 0;
    int next = Byte(data, 6);
    int at = kHeaderBytes;
    while (IsExtension(next)) {
        if (d.extensionHeaders == kMaxExtensionHeaders)
            return kChainTooLong;
        if (next == kHopByHop && at != kHeaderBytes)
            return kMisplacedHopByHop;
        if (!fits(at + 2, &refusal))
            return refusal;
        const int size = ExtensionSize(next, data + at);
        if (at + size > kMaxHeaderBytes)
            return static_cast<uint32_t>(at + size) > datagramEnd ? kTruncated : kChainTooLong;
        if (!fits(at + size, &refusal))
            return refusal;
        if (next == kHopByHop && !ReadHopByHop(data, at, at + size, &jumbo, &jumboLength))
            return kBadOptions;
        ++d.extensionHeaders;
        const int following = Byte(data, at);
        if (next == kFragment) {
            d.fragmented = true;
            d.fragmentOffset = Be16(data, at + 2) & 0xFFF8u;
            d.moreFragments = (Byte(data, at + 3) & 1) != 0;
            d.fragmentId = Be32(data, at + 4);
            if (d.fragmentOffset != 0) {
                d.upperProtocol = following;
                d.upperOffset = -1;
                at += size;
                break;
            }
        }
        next = following;
        at += size;
    }

    d.headerBytes = at;
    if (jumbo) {
        if (payloadLength != 0 || jumboLength <= kLongestPayloadField || d.fragmented)
            return kBadJumbo;
        if (kHeaderBytes + static_cast<uint64_t>(jumboLength) > length)
            return kTruncated;
        d.wireLength = kHeaderBytes + jumboLength;
        d.jumbo = true;
    } else if (payloadLength == 0) {
        // Nothing may follow the fixed header but "no next header".
        const bool empty = at == kHeaderBytes && next == 59;
        if (!empty && length <= kHeaderBytes + kLongestPayloadField)
            return kTruncated;
        d.wireLength = empty ? kHeaderBytes : length;
        d.jumbo = !empty;
    } else {
        d.wireLength = kHeaderBytes + payloadLength;
    }

    if (d.upperOffset != -1) {
        d.upperProtocol = next;
        d.upperOffset = at;
        if (next == kTcp || next == kUdp) {
            if (!fits(at + (next == kTcp ? kTcpFixedHeader : kUdpHeader), &refusal))
                return refusal;
            d.hasPorts = true;
            d.sourcePort = static_cast<uint16_t>(Be16(data, at));
            d.destinationPort = static_cast<uint16_t>(Be16(data, at + 2));
        }
    }
    *out = d;
    return kDecoded;
}

const char* Ipv6VerdictText(Ipv6Datagram::Verdict verdict) {
    switch (verdict) {
        case Ipv6Datagram::kDecoded:
            return "decoded";
        case Ipv6Datagram::kNotIpv6:
            return "not IPv6";
        case Ipv6Datagram::kTruncated:
            return "truncated";
        case Ipv6Datagram::kPastSnapshot:
            return "past the snapshot";
        case Ipv6Datagram::kChainTooLong:
            return "chain too long";
        case Ipv6Datagram::kMisplacedHopByHop:
            return "hop-by-hop options not first";
        case Ipv6Datagram::kBadOptions:
            return "options past their header";
        case Ipv6Datagram::kBadJumbo:
            return "bad jumbo payload option";
    }
    return "unknown";
}
