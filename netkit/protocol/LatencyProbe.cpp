#include "LatencyProbe.h"
#include "LittleEndian.h"

#include <algorithm>

namespace {

constexpr int kMagicOffset = 0;
constexpr int kVersionOffset = 4;
constexpr int kReservedOffset = 5;
constexpr int kSequenceOffset = 8;
constexpr int kSentOffset = 12;
constexpr int kTurnaroundOffset = 20;
constexpr int kPaddingOffset = 24;

using wire::GetLittleEndian;
using wire::PutLittleEndian;

bool AllZero(const char* from, const char* to) {
    return std::all_of(from, to, [](char byte) { return byte == 0; });
}

bool CarriesTurnaround(uint32_t magic, uint8_t version) {
    return magic == LatencyProbe::kEchoMagic && version == LatencyProbe::kVersion2;
}

LatencyDatagram Encode(uint32_t magic, const LatencyProbe& probe) {
    LatencyDatagram wire{};
    PutLittleEndian<uint32_t>(wire.data() + kMagicOffset, magic);
    wire[kVersionOffset] = probe.version;
    PutLittleEndian<uint32_t>(wire.data() + kSequenceOffset, probe.sequence);
    PutLittleEndian<uint64_t>(wire.data() + kSentOffset, probe.sentNs);
    if (CarriesTurnaround(magic, probe.version))
        PutLittleEndian<uint32_t>(wire.data() + kTurnaroundOffset, probe.turnaroundNs);
    return wire;
}

std::optional<LatencyProbe> Decode(uint32_t magic, const char* data, int length) {
    if (!data || length != LatencyProbe::kSize ||
        GetLittleEndian<uint32_t>(data + kMagicOffset) != magic)
        return std::nullopt;
    const auto version = static_cast<uint8_t>(data[kVersionOffset]);
    if (version != LatencyProbe::kVersion1 && version != LatencyProbe::kVersion2)
        return std::nullopt;
    const bool turnaround = CarriesTurnaround(magic, version);
    const char* zerosFrom = data + (turnaround ? kPaddingOffset : kTurnaroundOffset);
    if (!AllZero(data + kReservedOffset, data + kSequenceOffset) ||
        !AllZero(zerosFrom, data + LatencyProbe::kSize))
        return std::nullopt;
    LatencyProbe probe;
    probe.version = version;
    probe.sequence = GetLittleEndian<uint32_t>(data + kSequenceOffset);
    probe.sentNs = GetLittleEndian<uint64_t>(data + kSentOffset);
    if (turnaround)
        probe.turnaroundNs = GetLittleEndian<uint32_t>(data + kTurnaroundOffset);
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

std::optional<LatencyDatagram> EchoOfProbe(const char* data, int length, uint32_t turnaroundNs) {
    auto probe = DecodeLatencyProbe(data, length);
    if (!probe)
        return std::nullopt;
    probe->turnaroundNs = turnaroundNs;
    return EncodeLatencyEcho(*probe);
}
