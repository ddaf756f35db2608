#include "DeliveryLedger.h"

#include <algorithm>
#include <cmath>

#include "TestProtocol.h"

namespace {
// In node periods from the end of the driver's period.
constexpr double kFarthestStandIn = 2.0;
}  // namespace

std::optional<double> DeliveryLedger::Sample::LossPercent() const {
    if (!fromNode)
        return std::nullopt;
    if (!(sentBytes > 0.0) || deliveredBytes >= sentBytes)
        return 0.0;
    return (sentBytes - deliveredBytes) / sentBytes * 100.0;
}

DeliveryLedger::DeliveryLedger(std::chrono::milliseconds period) : period(period) {}

void DeliveryLedger::Begin(int newTest, uint16_t newTestSeconds, Clock::time_point echoAt) {
    std::lock_guard hold(lock);
    test = IsReportedTest(newTest) ? newTest : 0;
    testSeconds = newTestSeconds;
    echo = echoAt;
    leadInTaken = false;
    delivered.clear();
    newestReport = 0;
    oldestCarried = 0;
    recentPhases.clear();
    newestArrival = Clock::time_point{};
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
    if (!report || !Plausible(report->sequence, arrival))
        return false;
    // Every copy of a node's report carries the same figures; the newest one
    // taken mends a figure that a stray datagram brought first.
    for (uint32_t back = 0; back < report->bytes.size(); ++back)
        delivered[report->sequence - back] = report->bytes[back];
    const auto oldest = static_cast<uint32_t>(report->sequence + 1 - report->bytes.size());
    if (report->sequence > newestReport) {
        newestReport = report->sequence;
        oldestCarried = oldest;
    } else if (report->sequence == newestReport) {
        oldestCarried = std::min(oldestCarried, oldest);
    }
    NotePhase(report->sequence, arrival);
    return true;
}

bool DeliveryLedger::Plausible(uint32_t sequence, Clock::time_point arrival) const {
    if (sequence > LastReportedPeriod(testSeconds))
        return false;
    const std::chrono::duration<double, std::milli> sinceEcho = arrival - echo;
    const double periods = std::max(0.0, sinceEcho.count() / static_cast<double>(period.count()));
    return sequence <= std::floor(periods * (1.0 + kRateTolerance)) + kSequenceSlack;
}

void DeliveryLedger::NotePhase(uint32_t sequence, Clock::time_point arrival) {
    recentPhases.push_back({arrival, arrival - sequence * period});
    newestArrival = std::max(newestArrival, arrival);
    const Clock::time_point windowStart = newestArrival - kPhaseWindowPeriods * period;
    recentPhases.erase(
        std::remove_if(recentPhases.begin(), recentPhases.end(),
                       [&](const PhaseSample& sample) { return sample.arrival < windowStart; }),
        recentPhases.end());
}

std::optional<DeliveryLedger::Clock::time_point> DeliveryLedger::Phase() const {
    // The least delayed of the recent reports tells best where the node's
    // periods end; older ones would hold a drifting clock's phase back.
    if (recentPhases.empty())
        return std::nullopt;
    return std::min_element(
               recentPhases.begin(), recentPhases.end(),
               [](const PhaseSample& a, const PhaseSample& b) { return a.phase < b.phase; })
        ->phase;
}

int DeliveryLedger::OnSentPeriod(double sentBytes, Clock::time_point end) {
    std::lock_guard hold(lock);
    if (test == 0)
        return 0;
    if (!leadInTaken) {
        // The period in which the Echo came: the load began part-way through.
        leadInTaken = true;
        return 0;
    }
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
    const std::optional<Clock::time_point> phase = Phase();
    if (!phase) {
        // In test 6 the node's own flood may keep every report from getting
        // through for a while: only the end of the test tells a node without
        // reports.
        const int silent = test == UdpUploadDownload ? kPatiencePeriods : kSilentPeriods;
        if (testEnded || k + silent <= newest)
            return OwnFigure(k);
        return std::nullopt;
    }
    // Position of d(k) on the node's period scale: node period m ends at m.
    const std::chrono::duration<double, std::milli> sincePhase = sent[k - 1].end - *phase;
    const double position = sincePhase.count() / static_cast<double>(period.count());
    const double first = static_cast<double>(kFirstWholeNodePeriod);
    const double nearest = std::max(first, std::round(position));
    const auto best = static_cast<uint32_t>(nearest);
    if (delivered.count(best))
        return FromNode(k, best);

    const bool cannotArrive = oldestCarried > best;
    if (!(testEnded || cannotArrive || k + kPatiencePeriods <= newest))
        return std::nullopt;

    // Nearest first: the two node periods that overlap period k, then the
    // two next to them, which a steady load fills alike.
    std::optional<uint32_t> standIn;
    double standInDistance = kFarthestStandIn;
    for (const double candidate : {std::floor(position), std::ceil(position),
                                   std::floor(position) - 1.0, std::ceil(position) + 1.0}) {
        const double distance = std::fabs(position - candidate);
        if (candidate < first || distance >= standInDistance)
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
    return !recentPhases.empty();
}

int DeliveryLedger::SentPeriods() const {
    std::lock_guard hold(lock);
    return static_cast<int>(sent.size());
}

int DeliveryLedger::Unsettled() const {
    std::lock_guard hold(lock);
    return static_cast<int>(sent.size()) - settled;
}

int DeliveryLedger::Test() const {
    std::lock_guard hold(lock);
    return test;
}
