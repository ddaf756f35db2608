// Internal to netkit/protocol. The datagrams the programs exchange carry
// their fields little-endian, whatever the host's order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wire {

template <typename T>
void PutLittleEndian(uint8_t* out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * i));
}

template <typename T>
T GetLittleEndian(const char* in) {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<T>(static_cast<uint8_t>(in[i])) << (8 * i);
    return value;
}

}  // namespace wire
