#include "DeliveryReport.h"
#include "LittleEndian.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "TestProtocol.h"

namespace {

constexpr int kMagicOffset = 0;
constexpr int kVersionOffset = 4;
constexpr int kTestOffset = 5;
constexpr int kCountOffset = 6;  // reserved, 0, in version 1
constexpr int kSequenceOffset = 8;
constexpr int kBytesOffset = DeliveryReport::kHeaderSize;

using wire::GetLittleEndian;
using wire::PutLittleEndian;

uint64_t FigureAt(const char* data, int index) {
    return GetLittleEndian<uint64_t>(data + kBytesOffset + DeliveryReport::kFigureSize * index);
}

std::optional<DeliveryReport> DecodeVersion2(const char* data, int length, DeliveryReport report) {
    const int count = GetLittleEndian<uint16_t>(data + kCountOffset);
    if (count < 1 || count > DeliveryReport::kMaxPeriods ||
        length != DeliveryReport::SizeFor(count) || static_cast<uint32_t>(count) > report.sequence)
        return std::nullopt;
    report.bytes.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        report.bytes[static_cast<size_t>(i)] = FigureAt(data, i);
    return report;
}

std::optional<DeliveryReport> DecodeVersion1(const char* data, int length, DeliveryReport report) {
    if (length != DeliveryReport::kVersion1Size ||
        GetLittleEndian<uint16_t>(data + kCountOffset) != 0)
        return std::nullopt;
    const auto carried = std::min<uint32_t>(
        report.sequence, static_cast<uint32_t>(DeliveryReport::kVersion1Periods));
    for (int i = 0; i < DeliveryReport::kVersion1Periods; ++i) {
        const uint64_t figure = FigureAt(data, i);
        // A period before the first cannot have a figure; a report that
        // claims one was not made by a reporter.
        if (static_cast<uint32_t>(i) >= carried) {
            if (figure != 0)
                return std::nullopt;
            continue;
        }
        report.bytes.push_back(figure);
    }
    return report;
}

}  // namespace

std::optional<uint64_t> DeliveryReport::BytesOf(uint32_t period) const {
    if (period == 0 || period > sequence || sequence - period >= bytes.size())
        return std::nullopt;
    return bytes[sequence - period];
}

uint32_t LastReportedPeriod(uint16_t testSeconds) {
    constexpr uint32_t kExtraPeriods = 3;
    constexpr uint32_t kSecondsPerDriftPeriod = 2000;
    return static_cast<uint32_t>(testSeconds) + kExtraPeriods +
           testSeconds / kSecondsPerDriftPeriod;
}

bool IsReportedTest(int test) {
    return test == UdpUpload || test == UdpUploadDownload;
}

bool IsDeliveryReportSize(int length) {
    // Version 1's 44 bytes are also version 2's size for four figures.
    return length >= DeliveryReport::kMinSize && length <= DeliveryReport::kMaxSize &&
           (length - DeliveryReport::kHeaderSize) % DeliveryReport::kFigureSize == 0;
}

std::vector<uint8_t> EncodeDeliveryReport(const DeliveryReport& report) {
    const size_t count =
        std::min<size_t>(report.bytes.size(), std::numeric_limits<uint16_t>::max());
    std::vector<uint8_t> wire(kBytesOffset + DeliveryReport::kFigureSize * count);
    PutLittleEndian<uint32_t>(wire.data() + kMagicOffset, DeliveryReport::kMagic);
    wire[kVersionOffset] = DeliveryReport::kVersion;
    wire[kTestOffset] = report.test;
    PutLittleEndian<uint16_t>(wire.data() + kCountOffset, static_cast<uint16_t>(count));
    PutLittleEndian<uint32_t>(wire.data() + kSequenceOffset, report.sequence);
    for (size_t i = 0; i < count; ++i)
        PutLittleEndian<uint64_t>(wire.data() + kBytesOffset + DeliveryReport::kFigureSize * i,
                                  report.bytes[i]);
    return wire;
}

std::optional<DeliveryReport> DecodeDeliveryReport(const char* data, int length, int expectedTest) {
    if (!data || !IsDeliveryReportSize(length) ||
        GetLittleEndian<uint32_t>(data + kMagicOffset) != DeliveryReport::kMagic)
        return std::nullopt;
    DeliveryReport report;
    report.test = static_cast<uint8_t>(data[kTestOffset]);
    report.sequence = GetLittleEndian<uint32_t>(data + kSequenceOffset);
    if (!IsReportedTest(report.test) || report.test != expectedTest || report.sequence == 0)
        return std::nullopt;
    switch (static_cast<uint8_t>(data[kVersionOffset])) {
        case DeliveryReport::kVersion:
            return DecodeVersion2(data, length, std::move(report));
        case DeliveryReport::kVersion1:
            return DecodeVersion1(data, length, std::move(report));
        default:
            return std::nullopt;
    }
}
