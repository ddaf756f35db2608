// Public. The driver's bookkeeping of delivery reports in the UDP upload
// tests (4 and 6): it takes the node's reports, which may be lost, repeated
// or reordered on the way, and the driver's own upload figure of each of its
// meter periods ("sent"), and gives for every driver period of the test the
// figure that arrived at the node ("delivered") and the loss between them.
// Safe to call from the datagram receive thread (OnDatagram), the stream
// receive thread (Begin) and the meter thread (OnSentPeriod, Settle) at once.
//
// Matching rule. Both meters close a period every P (1000 ms), but each
// started on its own, so a node period ends anywhere up to a whole period
// before or after the nearest driver period. A node sends its report as its
// period closes, so a report's arrival less its one-way delay is the end of
// its period, and period m of the node ends at phase + m·P, where phase is
// the smallest (arrival - sequence·P) over every report received: the least
// delayed report fixes it. Driver period k ends at d(k), the time of its
// meter report. Its best match is the node period whose end lies nearest to
// d(k), m* = round((d(k) - phase) / P): of all node periods it shares the
// most time with period k, at least half a period.
//
// First and last periods. Node periods before the first (m* < 1) closed
// before the node began the test, while the driver was not yet sending;
// period 1 of the node, which holds the start of the load, stands in for
// them. When the figure of m* never arrives (its report and the three after
// it were lost, or the test ended before the next report came), the known
// node period whose end lies nearest to d(k), less than 2·P away, stands in:
// first those that overlap period k, else the one next to them, since the
// report after a lost last one may still be on its way when the test ends.
// When there is none, the driver's own figure is given, marked as not from
// the node.
//
// When a period is settled. As soon as the figure of m* is known; otherwise
// once no report can bring it any more (a report of m* + 3 or later came),
// kPatiencePeriods driver periods later, or when the test ends. With no
// report at all since Begin, a period is settled kSilentPeriods later (or at
// the end of the test) with the driver's own figure: a node without reports.
// Settled periods come out in order, each once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "DeliveryReport.h"

class DeliveryLedger {
  public:
    using Clock = std::chrono::steady_clock;

    // A node's first report arrives within two driver periods of the Echo.
    static constexpr int kSilentPeriods = 2;
    // Long enough for a report to be lost and the next ones to carry its figure.
    static constexpr int kPatiencePeriods = DeliveryReport::kVersion1Periods;

    struct Sample {
        int period = 0;  // driver period of the test, from 1
        double sentBytes = 0;
        double deliveredBytes = 0;  // the node's figure, or sentBytes when !fromNode
        bool fromNode = false;
        uint32_t nodePeriod = 0;  // 0 when !fromNode
        // (sent - delivered) / sent in percent; 0 when nothing was sent.
        double LossPercent() const;
    };

    explicit DeliveryLedger(std::chrono::milliseconds period = std::chrono::milliseconds(1000));

    // The Echo of a test arrived: everything of the previous test is dropped.
    // Only tests 4 and 6 collect; in any other test the ledger takes nothing.
    void Begin(int test);
    // A datagram arrived at the driver's datagram endpoint. True when it was
    // a report of the running test (and so is not test load).
    bool OnDatagram(const char* data, int length, Clock::time_point arrival);
    // One of the driver's meter periods closed at `end` with sentBytes of
    // upload. Returns the period's number in the test, or 0 outside 4 and 6.
    int OnSentPeriod(double sentBytes, Clock::time_point end);
    // The periods that can be settled now (see above), in order.
    std::vector<Sample> Settle(bool testEnded);

    bool HeardFromNode() const;
    int Test() const;
    // Driver periods taken since Begin, settled or not: what the test's end
    // is counted in, since the last ones settle only after they closed.
    int SentPeriods() const;

  private:
    struct SentPeriod {
        double bytes;
        Clock::time_point end;
    };

    std::optional<Sample> SettleOne(int k, bool testEnded) const;
    Sample FromNode(int k, uint32_t nodePeriod) const;
    Sample OwnFigure(int k) const;

    const std::chrono::milliseconds period;

    mutable std::mutex lock;
    int test = 0;
    std::map<uint32_t, uint64_t> delivered;  // node period -> bytes
    uint32_t newestReport = 0;
    std::optional<Clock::time_point> phase;  // end of the node's period 0
    std::vector<SentPeriod> sent;            // index k - 1
    int settled = 0;
};
