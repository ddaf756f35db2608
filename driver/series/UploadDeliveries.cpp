#include "UploadDeliveries.h"

#include <mutex>

#include "RateSamples.h"
#include "protocol/DeliveryReport.h"

void UploadDeliveries::OnDatagram(const char* data, int length, const std::string& fromAddress,
                                  uint16_t fromPort) {
    const auto arrival = clock();
    // Test load of the download tests comes here by the thousand each
    // second; only a report's size is worth a look.
    if (!IsDeliveryReportSize(length))
        return;
    {
        std::lock_guard lock(state.seriesLock);
        if (!state.RunningLocked() || !state.FromNodeLocked(fromAddress, fromPort))
            return;
    }
    ledger.OnDatagram(data, length, arrival);
}

void UploadDeliveries::BeginTest(int test, uint16_t testSeconds) {
    ledger.Begin(test, testSeconds, clock());
    figureWaits = 0;
    deliveries[static_cast<size_t>(test)] = UploadDeliveryRecord{};
}

bool UploadDeliveries::TakePeriod(TestResult& record, float uploadBytes) {
    if (ledger.OnSentPeriod(uploadBytes, clock()) == 0)
        return false;  // the lead-in
    // Until the node is heard from, the driver's own figure stands in at
    // once, as against a node without reports; the node's figure replaces
    // it when its second settles.
    if (!ledger.HeardFromNode())
        AppendSample(record, record.upload,
                     static_cast<float>(static_cast<double>(uploadBytes) / 1000.0));
    return true;
}

std::vector<UploadDelivery> UploadDeliveries::Settle(int test, TestResult& record, bool testEnded) {
    std::vector<UploadDelivery> settledNow;
    UploadDeliveryRecord& delivery = deliveries[static_cast<size_t>(test)];
    for (const DeliveryLedger::Sample& sample : ledger.Settle(testEnded)) {
        UploadDelivery second;
        second.test = test;
        second.second = sample.period;
        second.sentKBps = BytesToSample(sample.sentBytes);
        second.deliveredKBps = BytesToSample(sample.deliveredBytes);
        second.lossPercent = sample.LossPercent();
        second.fromNode = sample.fromNode;
        second.nodePeriod = sample.nodePeriod;
        const auto index = static_cast<size_t>(sample.period - 1);
        if (index < record.upload.size())
            record.upload[index] = second.deliveredKBps;
        else
            record.upload.push_back(second.deliveredKBps);
        delivery.sentKBps.push_back(second.sentKBps);
        delivery.lossPercent.push_back(second.lossPercent);
        delivery.fromNode.push_back(sample.fromNode);
        second.secondsAsSent = delivery.SecondsAsSent();
        settledNow.push_back(second);
    }
    if (!settledNow.empty())
        record.max = LargestSample(record);
    return settledNow;
}

bool UploadDeliveries::AwaitFigures(int test, TestResult& record,
                                    std::vector<UploadDelivery>& settledNow) {
    settledNow = Settle(test, record, false);
    // Test 6's last figures come once the node's flood has ended, in the
    // next report, which carries the last minute; in test 4 a last report
    // may have been lost. A node without reports has nothing to wait for.
    const bool missing = ledger.Unsettled() > 0 && ledger.HeardFromNode();
    if (missing && figureWaits < kFigureWaitPeriods) {
        ++figureWaits;
        return true;
    }
    const std::vector<UploadDelivery> rest = Settle(test, record, true);
    settledNow.insert(settledNow.end(), rest.begin(), rest.end());
    return false;
}

int32_t UploadDeliveries::StatusUpload(int test, const TestResult& record, float uploadKBps) const {
    // What the node received is shown once it reports; before that, and
    // against a node without reports, the driver's own figure as ever.
    const UploadDeliveryRecord& delivery = deliveries[static_cast<size_t>(test)];
    if (!ledger.HeardFromNode() || !delivery.AnyFromNode() || record.upload.empty())
        return ToSample(uploadKBps);
    return record.upload[delivery.sentKBps.size() - 1];
}

UploadDeliveryRecord UploadDeliveries::Delivery(int test) const {
    if (!IsReportedTest(test))
        return {};
    return deliveries[static_cast<size_t>(test)];
}
