#include "DeliveryReport.h"

#include "TestProtocol.h"

namespace {

constexpr int kMagicOffset = 0;
constexpr int kVersionOffset = 4;
constexpr int kTestOffset = 5;
constexpr int kReservedOffset = 6;
constexpr int kSequenceOffset = 8;
constexpr int kBytesOffset = 12;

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

}  // namespace

std::optional<uint64_t> DeliveryReport::BytesOf(uint32_t period) const {
    if (period == 0 || period > sequence || sequence - period >= kPeriods)
        return std::nullopt;
    return bytes[sequence - period];
}

bool IsReportedTest(int test) {
    return test == UdpUpload || test == UdpUploadDownload;
}

std::array<uint8_t, DeliveryReport::kSize> EncodeDeliveryReport(const DeliveryReport& report) {
    std::array<uint8_t, DeliveryReport::kSize> wire{};
    PutLittleEndian<uint32_t>(wire.data() + kMagicOffset, DeliveryReport::kMagic);
    wire[kVersionOffset] = DeliveryReport::kVersion;
    wire[kTestOffset] = report.test;
    PutLittleEndian<uint32_t>(wire.data() + kSequenceOffset, report.sequence);
    for (int i = 0; i < DeliveryReport::kPeriods; ++i)
        PutLittleEndian<uint64_t>(wire.data() + kBytesOffset + 8 * i, report.bytes[i]);
    return wire;
}

std::optional<DeliveryReport> DecodeDeliveryReport(const char* data, int length, int expectedTest) {
    if (!data || length != DeliveryReport::kSize)
        return std::nullopt;
    if (GetLittleEndian<uint32_t>(data + kMagicOffset) != DeliveryReport::kMagic ||
        static_cast<uint8_t>(data[kVersionOffset]) != DeliveryReport::kVersion ||
        GetLittleEndian<uint16_t>(data + kReservedOffset) != 0)
        return std::nullopt;
    DeliveryReport report;
    report.test = static_cast<uint8_t>(data[kTestOffset]);
    if (!IsReportedTest(report.test) || report.test != expectedTest)
        return std::nullopt;
    report.sequence = GetLittleEndian<uint32_t>(data + kSequenceOffset);
    if (report.sequence == 0)
        return std::nullopt;
    for (int i = 0; i < DeliveryReport::kPeriods; ++i) {
        report.bytes[i] = GetLittleEndian<uint64_t>(data + kBytesOffset + 8 * i);
        // A period before the first cannot have a figure; a report that
        // claims one was not made by a reporter.
        if (static_cast<uint32_t>(i) >= report.sequence && report.bytes[i] != 0)
            return std::nullopt;
    }
    return report;
}
