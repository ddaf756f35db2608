// Public. The driver's bookkeeping of delivery reports in the UDP upload
// tests (4 and 6): it takes the node's reports, which may be lost, repeated,
// reordered or forged on the way, and the driver's own upload figure of each
// of its meter periods ("sent"), and gives for every second of the test the
// figure that arrived at the node ("delivered") and the loss between them.
// Safe to call from the datagram receive thread (OnDatagram), the stream
// receive thread (Begin) and the meter thread (OnSentPeriod, Settle) at once.
//
// Seconds. Both meters close a period every P (1000 ms), each on its own
// schedule. The driver's period in which the Echo came began before its load
// did, so it is a lead-in and no second of the test; second 1 is the driver
// period after it. Likewise the node's period 1 holds the moment its
// reports began, before the load reached it, so it stands for no second.
//
// Matching rule. A node sends its report as its period closes, so a report's
// arrival less its one-way delay is the end of its period: node period m ends
// at phase + m·P, where phase is the smallest (arrival - sequence·P) over the
// reports that arrived within kPhaseWindowPeriods of the newest one. Taken
// from recent reports only, the phase follows a node whose clock runs at
// another rate, and a forged report shifts it for a few periods at most.
// Driver period k ends at d(k), the time of its meter report. Its best match
// is the node period whose end lies nearest to d(k),
// m* = round((d(k) - phase) / P), at least 2: of all node periods it shares
// the most time with period k.
//
// Refused reports. A report numbered beyond what the node can have closed
// since the Echo (with a slack of kSequenceSlack periods and kRateTolerance
// for the node's clock), or beyond the test length and the node's extra
// periods, was not made by the node for this test and is not taken.
//
// Lost figures. When the figure of m* never arrives (no report carrying it
// got through, or the test ended before one came), the known node period
// whose end lies nearest to d(k), less than 2·P away, stands in: first those
// that overlap period k, else the one next to them. When there is none, the
// driver's own figure is given, marked as not from the node.
//
// When a second is settled. As soon as the figure of m* is known; otherwise
// once no report can bring it any more (the newest report no longer carries
// m*), kPatiencePeriods driver periods later, or when the test ends. With no
// report at all since Begin, a second is settled kSilentPeriods later (in
// test 4; kPatiencePeriods in test 6, whose reports may all be lost in the
// node's flood until it ends) or at the end of the test, with the driver's
// own figure: a node without reports.
// Settled seconds come out in order, each once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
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
    // A report carries up to this many periods, so a figure lost in one
    // report can still come in any of the next ones until then.
    static constexpr int kPatiencePeriods = DeliveryReport::kMaxPeriods;
    // Node period 1 holds the moment its reports began: only part of it saw load.
    static constexpr uint32_t kFirstWholeNodePeriod = 2;
    // Reports that arrived this long before the newest one set the phase no more.
    static constexpr int kPhaseWindowPeriods = 8;
    // Periods a node can be ahead of the driver's count since the Echo: its
    // period 1 ends up to a period after the Echo, and the Echo may be late.
    static constexpr uint32_t kSequenceSlack = 2;
    // Rate difference of two machines' clocks that the refusal allows for.
    static constexpr double kRateTolerance = 1e-3;
    // Periods a node reports beyond the test length (LastReportedPeriod) in
    // a test short enough for clock drift to add none.
    static constexpr uint32_t kNodeExtraPeriods = 3;

    struct Sample {
        int period = 0;  // second of the test, from 1
        double sentBytes = 0;
        double deliveredBytes = 0;  // the node's figure, or sentBytes when !fromNode
        bool fromNode = false;
        uint32_t nodePeriod = 0;  // 0 when !fromNode
        // (sent - delivered) / sent in percent, never below 0; 0 when nothing
        // was sent; nothing when the node gave no figure, whose loss is
        // unknown. A node period longer than the driver period it stands for
        // can hold more than was sent: no loss, and no gain either, so 0 %,
        // while sentBytes and deliveredBytes stay as they were measured.
        std::optional<double> LossPercent() const;
    };

    explicit DeliveryLedger(std::chrono::milliseconds period = std::chrono::milliseconds(1000));

    // The Echo of a test came at `echo`: everything of the previous test is
    // dropped. Only tests 4 and 6 collect; in any other test the ledger takes
    // nothing. `testSeconds` is the length the node was given.
    void Begin(int test, uint16_t testSeconds, Clock::time_point echo);
    // A datagram arrived at the driver's datagram endpoint. True when it was
    // a report of the running test that was taken (and so is not test load).
    bool OnDatagram(const char* data, int length, Clock::time_point arrival);
    // One of the driver's meter periods closed at `end` with sentBytes of
    // upload. Returns the second of the test it is, or 0 for the lead-in and
    // outside tests 4 and 6.
    int OnSentPeriod(double sentBytes, Clock::time_point end);
    // The seconds that can be settled now (see above), in order.
    std::vector<Sample> Settle(bool testEnded);

    bool HeardFromNode() const;
    int Test() const;
    // Seconds taken since Begin, settled or not: what the test's end is
    // counted in, since the last ones settle only after they closed.
    int SentPeriods() const;
    // Seconds taken but not settled yet.
    int Unsettled() const;

  private:
    struct SentPeriod {
        double bytes;
        Clock::time_point end;
    };
    struct PhaseSample {
        Clock::time_point arrival;
        Clock::time_point phase;  // arrival - sequence·P
    };

    bool Plausible(uint32_t sequence, Clock::time_point arrival) const;
    void NotePhase(uint32_t sequence, Clock::time_point arrival);
    std::optional<Clock::time_point> Phase() const;
    std::optional<Sample> SettleOne(int k, bool testEnded) const;
    Sample FromNode(int k, uint32_t nodePeriod) const;
    Sample OwnFigure(int k) const;

    const std::chrono::milliseconds period;

    mutable std::mutex lock;
    int test = 0;
    uint16_t testSeconds = 0;
    Clock::time_point echo;
    bool leadInTaken = false;
    std::map<uint32_t, uint64_t> delivered;  // node period -> bytes
    uint32_t newestReport = 0;
    uint32_t oldestCarried = 0;            // the oldest period the newest report carries
    std::deque<PhaseSample> recentPhases;  // arrival order, within the window
    Clock::time_point newestArrival;
    std::vector<SentPeriod> sent;  // index k - 1
    int settled = 0;
};
