#include "Ipv6FragmentFlows.h"

#include <cstring>

namespace {

uint32_t Word(const uint8_t* bytes, int index) {
    uint32_t word;
    std::memcpy(&word, bytes + index * 4, sizeof word);
    return word;
}

}  // namespace

int Ipv6FragmentFlows::SetOf(const Ipv6Datagram& datagram) {
    // The identification varies most between datagrams; the addresses'
    // last words between flows.
    uint32_t hash = datagram.fragmentId;
    hash ^= Word(datagram.source, 3) * 0x9E3779B1u;
    hash ^= Word(datagram.destination, 3) * 0x85EBCA77u;
    hash ^= hash >> 15;
    hash *= 0x2C1B3C6Du;
    hash ^= hash >> 12;
    return static_cast<int>(hash % kSets);
}

Ipv6FragmentFlows::Slot* Ipv6FragmentFlows::Find(const Ipv6Datagram& datagram) {
    Slot* set = table + SetOf(datagram) * kWays;
    for (int way = 0; way < kWays; ++way) {
        Slot& slot = set[way];
        if (slot.lastUse != 0 && slot.id == datagram.fragmentId &&
            std::memcmp(slot.source, datagram.source, 16) == 0 &&
            std::memcmp(slot.destination, datagram.destination, 16) == 0)
            return &slot;
    }
    return nullptr;
}

void Ipv6FragmentFlows::Remember(const Ipv6Datagram& datagram) {
    Slot* slot = Find(datagram);
    if (slot == nullptr) {
        Slot* set = table + SetOf(datagram) * kWays;
        slot = set;
        for (int way = 1; way < kWays; ++way) {
            if (set[way].lastUse < slot->lastUse)
                slot = set + way;
        }
        std::memcpy(slot->source, datagram.source, 16);
        std::memcpy(slot->destination, datagram.destination, 16);
        slot->id = datagram.fragmentId;
    }
    slot->ports = {datagram.upperProtocol, datagram.sourcePort, datagram.destinationPort};
    // 0 marks free slots: the clock skips it when it wraps.
    if (++useClock == 0)
        useClock = 1;
    slot->lastUse = useClock;
}

bool Ipv6FragmentFlows::Resolve(Ipv6Datagram* datagram) {
    if (datagram->IsFirstFragment() && datagram->hasPorts) {
        Remember(*datagram);
        return true;
    }
    if (!datagram->IsLaterFragment())
        return datagram->hasPorts;
    Slot* slot = Find(*datagram);
    if (slot == nullptr)
        return false;
    datagram->upperProtocol = slot->ports.protocol;
    datagram->hasPorts = true;
    datagram->sourcePort = slot->ports.sourcePort;
    datagram->destinationPort = slot->ports.destinationPort;
    if (++useClock == 0)
        useClock = 1;
    slot->lastUse = useClock;
    return true;
}
