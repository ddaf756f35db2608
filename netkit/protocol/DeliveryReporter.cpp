#include "DeliveryReporter.h"

#include <cmath>

void DeliveryReporter::Begin(int newTest, uint16_t testSeconds, const std::string& toAddress,
                             uint16_t toPort) {
    std::lock_guard hold(lock);
    test = IsReportedTest(newTest) ? newTest : 0;
    sequence = 0;
    lastPeriod = LastReportedPeriod(testSeconds);
    recent.clear();
    address = toAddress;
    port = toPort;
}

void DeliveryReporter::End() {
    std::lock_guard hold(lock);
    test = 0;
}

bool DeliveryReporter::Active() const {
    std::lock_guard hold(lock);
    return test != 0;
}

std::optional<DeliveryReporter::Outgoing> DeliveryReporter::OnPeriod(float arrivedBytes) {
    return OnPeriod(WholeBytes(arrivedBytes));
}

std::optional<DeliveryReporter::Outgoing> DeliveryReporter::OnPeriod(uint64_t arrivedBytes) {
    std::lock_guard hold(lock);
    if (test == 0)
        return std::nullopt;
    if (sequence >= lastPeriod) {
        test = 0;
        return std::nullopt;
    }
    ++sequence;
    if (recent.size() == DeliveryReport::kMaxPeriods)
        recent.pop_back();
    recent.insert(recent.begin(), arrivedBytes);

    DeliveryReport report;
    report.test = static_cast<uint8_t>(test);
    report.sequence = sequence;
    report.bytes = recent;
    return Outgoing{EncodeDeliveryReport(report), address, port};
}

uint64_t DeliveryReporter::WholeBytes(float bytes) {
    // The meter's counts are whole numbers held in a float; a NaN or a
    // negative value can only come from a fault and counts as nothing.
    if (!(bytes > 0.0f))
        return 0;
    if (bytes >= 1.8e19f)
        return UINT64_MAX;
    return static_cast<uint64_t>(std::round(static_cast<double>(bytes)));
}
