// Internal to the capture tests. A TCP transfer across a namespace pair's
// link while a capture on the node's end feeds a meter, so that what the
// meter counted can be set against the kernel's counters of that end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "NetnsPair.h"

namespace measuretest {

struct MeteredTransfer {
    std::string nodeAddress;  // the listener's and the capture's address
    uint16_t port = 0;
    size_t bytes = 0;  // sent from the driver's namespace to the node's
    // Kernel counters of the node's end of the link.
    std::function<testsupport::LinkCounters()> nodeCounters;
    // What the node's end counts per datagram beyond its IPv4 bytes, for
    // what it received and what it sent.
    int64_t receivedHeaderBytes = 0;
    int64_t sentHeaderBytes = 0;
};

struct MeteredTotals {
    double download = 0;  // as the meter reported it
    double upload = 0;
    double kernelIn = 0;  // IPv4 bytes by the kernel's counters
    double kernelOut = 0;
};

// Runs the transfer and records the counted and kernel totals and the
// capture's drops as test properties. Failures that leave nothing to
// compare are fatal: callers check HasFatalFailure().
void RunMeteredTransfer(const testsupport::NetnsPair& pair, const MeteredTransfer& transfer,
                        MeteredTotals* totals);

}  // namespace measuretest
