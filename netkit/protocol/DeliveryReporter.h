// Public. The node's bookkeeping of one driver's delivery reports: fed with
// what its meter counted arriving from that driver in each period of the
// driver's UDP upload test, it produces the report to send at the end of that
// period. The node keeps one per driver connection. Safe to call from the
// connection workers (Begin, End) and the meter thread (OnPeriod) at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DeliveryReport.h"

class DeliveryReporter {
  public:
    struct Outgoing {
        std::vector<uint8_t> datagram;
        std::string address;
        uint16_t port = 0;
    };

    // A TestMessage arrived. Tests 4 and 6 start a new run of reports to
    // address:port, numbered from 1; any other test ends reporting. Reporting
    // ends by itself after LastReportedPeriod(testSeconds), so that a driver
    // that went away without a StopMessage is not written to for ever.
    void Begin(int test, uint16_t testSeconds, const std::string& address, uint16_t port);
    // The series is over (StopMessage, hosting stopped).
    void End();
    // A meter period closed; arrivedBytes are the bytes of whole IPv4
    // datagrams from the driver that counted in it. The report carries the
    // newest kMaxPeriods figures. Nothing to send outside a reported test.
    std::optional<Outgoing> OnPeriod(uint64_t arrivedBytes);
    // The same for a figure the meter reports as a float (its DataBytes).
    std::optional<Outgoing> OnPeriod(float arrivedBytes);
    bool Active() const;

  private:
    static uint64_t WholeBytes(float bytes);

    mutable std::mutex lock;
    int test = 0;
    uint32_t sequence = 0;
    uint32_t lastPeriod = 0;
    std::vector<uint64_t> recent;  // newest first, at most kMaxPeriods
    std::string address;
    uint16_t port = 0;
};
