#include "DatagramEnds.h"

#include <arpa/inet.h>

#include <optional>

namespace {

// The bytes a datagram carries for the address (4 or 16), and its family.
int WireBytes(const IpAddress& address, uint8_t* bytes) {
    if (const std::optional<uint32_t> ipv4 = address.Ipv4()) {
        const uint32_t networkOrder = htonl(*ipv4);
        std::memcpy(bytes, &networkOrder, 4);
        return 4;
    }
    std::memcpy(bytes, address.Bytes().data(), 16);
    return 6;
}

}  // namespace

DatagramEnds::DatagramEnds(const IpAddress& localAddress, const IpAddress& peerAddress) {
    const int localFamily = WireBytes(localAddress, local);
    const int peerFamily = WireBytes(peerAddress, peer);
    family = localFamily == peerFamily ? static_cast<uint8_t>(localFamily) : 0;
}
