// Public. Which way a captured datagram of either family went between two
// given addresses (the capture's own and a peer's), for the capture path:
// a few loads and compares at the fixed places of the IPv4 or IPv6 header,
// no decoding, no allocation.
#pragma once

#include <cstdint>
#include <cstring>

#include "toolkit/IpAddress.h"

class DatagramEnds {
  public:
    enum class Way : uint8_t {
        None,      // not between the two
        Leaving,   // from the local address to the peer
        Arriving,  // from the peer to the local address
    };

    // Between nobody: every datagram is Way::None.
    DatagramEnds() = default;
    // An IPv4-mapped address stands for its IPv4 address; zones are
    // ignored (datagrams carry none). Two addresses of different families
    // match nothing.
    DatagramEnds(const IpAddress& local, const IpAddress& peer);

    // `data` as CaptureCallback hands it on, `length` its whole size (the
    // first 20 bytes of an IPv4 datagram and 40 of an IPv6 one are read,
    // and only when `length` covers them).
    Way Of(const char* data, int length) const {
        const auto version = static_cast<uint8_t>(data[0]) >> 4;
        if (version == 4 && family == 4 && length >= 20)
            return WayOf(data + 12, data + 16, 4);
        if (version == 6 && family == 6 && length >= 40)
            return WayOf(data + 8, data + 24, 16);
        return Way::None;
    }
    // Whether the datagram's source is the local address (either family),
    // whatever its destination.
    bool FromLocal(const char* data, int length) const {
        const auto version = static_cast<uint8_t>(data[0]) >> 4;
        if (version == 4 && family == 4 && length >= 20)
            return std::memcmp(data + 12, local, 4) == 0;
        if (version == 6 && family == 6 && length >= 40)
            return std::memcmp(data + 8, local, 16) == 0;
        return false;
    }

    // Where a UDP payload starts in a datagram with no options or extension
    // headers (IPv4 header length 20 and protocol 17: 28; IPv6 next header
    // 17: 48), or -1 for any other datagram. A latency probe is such a
    // datagram of exactly offset + its size.
    static int PlainUdpPayloadOffset(const char* data, int length) {
        const auto first = static_cast<uint8_t>(data[0]);
        if (first == 0x45 && length >= 28 && static_cast<uint8_t>(data[9]) == 17)
            return 28;
        if ((first >> 4) == 6 && length >= 48 && static_cast<uint8_t>(data[6]) == 17)
            return 48;
        return -1;
    }

  private:
    Way WayOf(const char* source, const char* destination, size_t size) const {
        if (std::memcmp(source, local, size) == 0 && std::memcmp(destination, peer, size) == 0)
            return Way::Leaving;
        if (std::memcmp(source, peer, size) == 0 && std::memcmp(destination, local, size) == 0)
            return Way::Arriving;
        return Way::None;
    }

    // 4 or 6; 0 matches nothing.
    uint8_t family = 0;
    uint8_t local[16] = {};
    uint8_t peer[16] = {};
};
