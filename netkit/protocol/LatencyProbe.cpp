#include "LatencyProbe.h"

#include <algorithm>

namespace {

constexpr int kMagicOffset = 0;
constexpr int kVersionOffset = 4;
constexpr int kReservedOffset = 5;
constexpr int kSequenceOffset = 8;
constexpr int kSentOffset = 12;
constexpr int kPaddingOffset = 20;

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

bool AllZero(const char* from, const char* to) {
    return std::all_of(from, to, [](char byte) { return byte == 0; });
}

LatencyDatagram Encode(uint32_t magic, const LatencyProbe& probe) {
    LatencyDatagram wire{};
    PutLittleEndian<uint32_t>(wire.data() + kMagicOffset, magic);
    wire[kVersionOffset] = LatencyProbe::kVersion;
    PutLittleEndian<uint32_t>(wire.data() + kSequenceOffset, probe.sequence);
    PutLittleEndian<uint64_t>(wire.data() + kSentOffset, probe.sentNs);
    return wire;
}

std::optional<LatencyProbe> Decode(uint32_t magic, const char* data, int length) {
    if (!data || length != LatencyProbe::kSize ||
        GetLittleEndian<uint32_t>(data + kMagicOffset) != magic ||
        static_cast<uint8_t>(data[kVersionOffset]) != LatencyProbe::kVersion ||
        !AllZero(data + kReservedOffset, data + kSequenceOffset) ||
        !AllZero(data + kPaddingOffset, data + LatencyProbe::kSize))
        return std::nullopt;
    LatencyProbe probe;
    probe.sequence = GetLittleEndian<uint32_t>(data + kSequenceOffset);
    probe.sentNs = GetLittleEndian<uint64_t>(data + kSentOffset);
    return probe;
}

}  // namespace

LatencyDatagram EncodeLatencyProbe(const LatencyProbe& probe) {
    return Encode(LatencyProbe::kProbeMagic, probe);
}

LatencyDatagram EncodeLatencyEcho(const LatencyProbe& probe) {
    return Encode(LatencyProbe::kEchoMagic, probe);
}

std::optional<LatencyProbe> DecodeLatencyProbe(const char* data, int length) {
    return Decode(LatencyProbe::kProbeMagic, data, length);
}

std::optional<LatencyProbe> DecodeLatencyEcho(const char* data, int length) {
    return Decode(LatencyProbe::kEchoMagic, data, length);
}

std::optional<LatencyDatagram> EchoOfProbe(const char* data, int length) {
    const auto probe = DecodeLatencyProbe(data, length);
    if (!probe)
        return std::nullopt;
    return EncodeLatencyEcho(*probe);
}
