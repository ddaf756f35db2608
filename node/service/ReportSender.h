// Internal to the service. Sends each driver's newest delivery report
// kCopiesPerPeriod times, spread evenly over the meter period, on a thread of
// its own: in test 6 the node's own flood fills the direction the reports
// travel in, and a report that one loss would take away gets through in one
// of its copies, or in one of the next reports, which repeat its figure. The
// meter thread only hands the reports over and never waits for a send.
//
// A report carries at most 64 figures, 552 bytes as an IPv4 datagram, so one
// driver costs at most 4 x 552 = 2208 bytes a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "protocol/DeliveryReporter.h"

class ReportSender {
  public:
    using Clock = std::chrono::steady_clock;
    using Send = std::function<void(const DeliveryReporter::Outgoing&)>;

    static constexpr int kCopiesPerPeriod = 4;

    explicit ReportSender(Send send);
    ~ReportSender();
    ReportSender(const ReportSender&) = delete;
    ReportSender& operator=(const ReportSender&) = delete;

    // Starts the sending thread (ending one still running first).
    void Start(std::chrono::milliseconds period);
    // Ends and joins the sending thread; reports not yet sent are dropped.
    void Stop();

    // Any thread, without waiting for a send: `report` replaces whatever
    // `slot` still had to send. Its first copy goes at once, the others one
    // period / kCopiesPerPeriod apart. Dropped while not started.
    void Post(int slot, DeliveryReporter::Outgoing report);
    // Once these return, no copy of the slot's (every slot's) report goes
    // out any more; a send under way is waited for.
    void Cancel(int slot);
    void CancelAll();

  private:
    struct Pending {
        DeliveryReporter::Outgoing report;
        int copiesLeft = 0;
        Clock::time_point due;
    };

    void Run(std::stop_token stopping);
    // Under queueLock: the copies due at `now`, each slot's moved on.
    std::vector<DeliveryReporter::Outgoing> TakeDue(Clock::time_point now);
    std::optional<Clock::time_point> EarliestDue() const;

    Send send;
    // Held for a whole round of sends and taken before queueLock, so that
    // Cancel can wait for a round that may hold a cancelled report.
    std::mutex sendLock;
    std::mutex queueLock;
    std::condition_variable_any wake;
    std::map<int, Pending> pending;
    bool changed = false;
    bool started = false;
    Clock::duration spacing{};
    std::jthread thread;
};
