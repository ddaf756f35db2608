// Public. The ports of fragmented IPv6 datagrams: a non-first fragment
// carries none, so it counts to the flow of its first fragment, found by
// the addresses and the fragment identification they share.
#pragma once

#include <cstdint>

#include "Ipv6Datagram.h"

// A fixed table, allocated with the object: the capture path allocates
// nothing. Not thread-safe: one thread feeds an instance at a time.
class Ipv6FragmentFlows {
  public:
    // Fragmented datagrams remembered at once, in sets of kWays; a new one
    // replaces the least recently used of its set.
    static constexpr int kSlots = 256;
    static constexpr int kWays = 4;

    struct Ports {
        int protocol;
        uint16_t sourcePort;
        uint16_t destinationPort;
    };

    // A decoded datagram, in the order captured. A first fragment with
    // ports is remembered; a later fragment is given its first fragment's
    // ports and protocol (hasPorts set) when that one was seen and is still
    // remembered; anything else is left as it is. True when `datagram` has
    // ports afterwards.
    bool Resolve(Ipv6Datagram* datagram);

  private:
    static constexpr int kSets = kSlots / kWays;

    struct Slot {
        uint8_t source[16];
        uint8_t destination[16];
        uint32_t id = 0;
        Ports ports{};
        // 0 marks a free slot.
        uint32_t lastUse = 0;
    };

    static int SetOf(const Ipv6Datagram& datagram);
    Slot* Find(const Ipv6Datagram& datagram);
    void Remember(const Ipv6Datagram& datagram);

    uint32_t useClock = 0;
    Slot table[kSlots];
};
