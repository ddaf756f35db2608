#include "DeliveryLedger.h"

#include <cmath>

namespace {
// In node periods from the end of the driver's period.
constexpr double kFarthestStandIn = 2.0;
}  // namespace

double DeliveryLedger::Sample::LossPercent() const {
    if (!(sentBytes > 0.0))
        return 0.0;
    return (sentBytes - deliveredBytes) / sentBytes * 100.0;
}

DeliveryLedger::DeliveryLedger(std::chrono::milliseconds period) : period(period) {}

void DeliveryLedger::Begin(int newTest) {
    std::lock_guard hold(lock);
    test = IsReportedTest(newTest) ? newTest : 0;
    delivered.clear();
    newestReport = 0;
    phase.reset();
    sent.clear();
    settled = 0;
}

bool DeliveryLedger::OnDatagram(const char* data, int length, Clock::time_point arrival) {
    // Test load of the UDP download tests arrives here thousands of times a
    // second; its size sets it apart without taking the lock.
    if (!IsDeliveryReportSize(length))
        return false;
    std::lock_guard hold(lock);
    if (test == 0)
        return false;
    const std::optional<DeliveryReport> report = DecodeDeliveryReport(data, length, test);
    if (!report)
        return false;
    for (uint32_t back = 0; back < report->bytes.size(); ++back)
        delivered.emplace(report->sequence - back, report->bytes[back]);
    newestReport = std::max(newestReport, report->sequence);
    const Clock::time_point reportPhase = arrival - report->sequence * period;
    if (!phase || reportPhase < *phase)
        phase = reportPhase;
    return true;
}

int DeliveryLedger::OnSentPeriod(double sentBytes, Clock::time_point end) {
    std::lock_guard hold(lock);
    if (test == 0)
        return 0;
    sent.push_back({sentBytes, end});
    return static_cast<int>(sent.size());
}

std::vector<DeliveryLedger::Sample> DeliveryLedger::Settle(bool testEnded) {
    std::lock_guard hold(lock);
    std::vector<Sample> samples;
    while (settled < static_cast<int>(sent.size())) {
        const std::optional<Sample> sample = SettleOne(settled + 1, testEnded);
        if (!sample)
            break;
        samples.push_back(*sample);
        ++settled;
    }
    return samples;
}

std::optional<DeliveryLedger::Sample> DeliveryLedger::SettleOne(int k, bool testEnded) const {
    const int newest = static_cast<int>(sent.size());
    if (!phase) {
        if (testEnded || k + kSilentPeriods <= newest)
            return OwnFigure(k);
        return std::nullopt;
    }
    // Position of d(k) on the node's period scale: node period m ends at m.
    const std::chrono::duration<double, std::milli> sincePhase = sent[k - 1].end - *phase;
    const double position = sincePhase.count() / static_cast<double>(period.count());
    // Only a report numbered beyond any test's length puts a period there.
    if (!(position < static_cast<double>(UINT32_MAX)))
        return OwnFigure(k);
    const double nearest = std::max(1.0, std::round(position));
    const auto best = static_cast<uint32_t>(nearest);
    if (delivered.count(best))
        return FromNode(k, best);

    const bool cannotArrive = newestReport >= best + kPatiencePeriods - 1;
    if (!(testEnded || cannotArrive || k + kPatiencePeriods <= newest))
        return std::nullopt;

    // Nearest first: the two node periods that overlap period k, then the
    // two next to them, which a steady load fills alike.
    std::optional<uint32_t> standIn;
    double standInDistance = kFarthestStandIn;
    for (const double candidate : {std::floor(position), std::ceil(position),
                                   std::floor(position) - 1.0, std::ceil(position) + 1.0}) {
        const double distance = std::fabs(position - candidate);
        if (candidate < 1.0 || distance >= standInDistance)
            continue;
        const auto m = static_cast<uint32_t>(candidate);
        if (delivered.count(m)) {
            standIn = m;
            standInDistance = distance;
        }
    }
    return standIn ? FromNode(k, *standIn) : OwnFigure(k);
}

DeliveryLedger::Sample DeliveryLedger::FromNode(int k, uint32_t nodePeriod) const {
    Sample sample;
    sample.period = k;
    sample.sentBytes = sent[k - 1].bytes;
    sample.deliveredBytes = static_cast<double>(delivered.at(nodePeriod));
    sample.fromNode = true;
    sample.nodePeriod = nodePeriod;
    return sample;
}

DeliveryLedger::Sample DeliveryLedger::OwnFigure(int k) const {
    Sample sample;
    sample.period = k;
    sample.sentBytes = sent[k - 1].bytes;
    sample.deliveredBytes = sample.sentBytes;
    return sample;
}

bool DeliveryLedger::HeardFromNode() const {
    std::lock_guard hold(lock);
    return phase.has_value();
}

int DeliveryLedger::SentPeriods() const {
    std::lock_guard hold(lock);
    return static_cast<int>(sent.size());
}

int DeliveryLedger::Test() const {
    std::lock_guard hold(lock);
    return test;
}
