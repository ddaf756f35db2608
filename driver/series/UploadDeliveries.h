// Public within the driver's engine. What reached the node of the UDP
// upload tests (4 and 6): the node's reports taken into the delivery ledger
// on the datagram thread, and on the meter's thread, under the series lock
// (SeriesState), each period's upload figure, the seconds the ledger can
// settle, the wait for figures still missing at a test's end, and the upload
// the status line shows.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SeriesState.h"
#include "TestResult.h"
#include "UploadDelivery.h"
#include "protocol/DeliveryLedger.h"

class UploadDeliveries {
  public:
    using Clock = DeliveryLedger::Clock;
    // The node reports no more than this many periods after the test length.
    static constexpr int kFigureWaitPeriods = DeliveryLedger::kNodeExtraPeriods;

    // `clock` places the echo, the node's reports and the driver's periods.
    UploadDeliveries(const SeriesState& state, const std::function<Clock::time_point()>& clock)
        : state(state), clock(clock) {}
    UploadDeliveries(const UploadDeliveries&) = delete;
    UploadDeliveries& operator=(const UploadDeliveries&) = delete;

    // Datagram thread: a datagram that is no probe's echo. Only a report of
    // the running series' node is taken.
    void OnDatagram(const char* data, int length, const std::string& fromAddress,
                    uint16_t fromPort);

    // The rest under the series lock.
    // The node echoed `test`: it begins its reports; any of the test before
    // that still arrive are not of this one.
    void BeginTest(int test, uint16_t testSeconds);
    // Periods the test has taken, settled or not.
    int SentPeriods() const { return ledger.SentPeriods(); }
    // Takes the period's own upload figure into `record`; false for the
    // lead-in, the period in which the echo came.
    bool TakePeriod(TestResult& record, float uploadBytes);
    // Records the seconds the ledger can settle now (all, once `testEnded`).
    std::vector<UploadDelivery> Settle(int test, TestResult& record, bool testEnded);
    // At the end of the test: settles what it can; true while figures are
    // missing that a report may still bring, for at most kFigureWaitPeriods
    // periods, before the next message is sent.
    bool AwaitFigures(int test, TestResult& record, std::vector<UploadDelivery>& settledNow);
    // The upload the status line shows, in KB/s.
    int32_t StatusUpload(int test, const TestResult& record, float uploadKBps) const;
    // What was sent and lost in the recorded seconds of test 4 or 6; empty
    // for the other tests.
    UploadDeliveryRecord Delivery(int test) const;
    void Clear() { deliveries.fill(UploadDeliveryRecord{}); }

  private:
    const SeriesState& state;
    const std::function<Clock::time_point()>& clock;
    // Turns the node's reports into the upload samples of tests 4 and 6.
    // Begun at each echo; fed by the datagram thread.
    DeliveryLedger ledger;
    std::array<UploadDeliveryRecord, kResultCount> deliveries;
    // Periods waited for missing figures at the end of the running test.
    int figureWaits = 0;
};
