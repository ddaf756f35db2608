// Watches one interface inside a test namespace for delivery reports and
// notes when each one passed, on a thread of its own. Placed on the router's
// side towards the node it sees every report as the node sent it, before any
// drop rule, so the instants give the ends of the node's meter periods
// without asking either program. Needs root (a packet socket).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/DeliveryReport.h"

struct msghdr;

namespace testsupport {

class ReportSniffer {
  public:
    using Clock = std::chrono::steady_clock;

    struct Seen {
        Clock::time_point at;
        DeliveryReport report;
    };

    ReportSniffer(const std::string& ns, const std::string& interface);
    ~ReportSniffer();
    ReportSniffer(const ReportSniffer&) = delete;
    ReportSniffer& operator=(const ReportSniffer&) = delete;

    // False when the packet socket could not be opened on the interface.
    bool Ok() const { return fd >= 0; }
    void Stop();
    // Every report seen so far, in the order they passed.
    std::vector<Seen> Reports() const;

  private:
    void Watch();
    static Clock::time_point ArrivalOf(msghdr& message);

    int fd = -1;
    std::atomic<bool> stopping{false};
    mutable std::mutex lock;
    std::vector<Seen> seen;
    std::thread watcher;
};

}  // namespace testsupport
