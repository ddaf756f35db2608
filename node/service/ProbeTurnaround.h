// Public within the node. How long the node held a latency probe, for the
// echo of version 2 to carry: from the kernel's stamp of the probe's
// arrival at the node's datagram socket to just before the echo's send. A
// busy node's receive thread may wait milliseconds for a core, which ping's
// reply, sent by the kernel, never does; the driver takes this time out of
// its round trip.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/LatencyProbe.h"

class ProbeTurnaround {
  public:
    // `answeredAtNs` - `arrivedAtNs` (both CLOCK_REALTIME ns), 0 when the
    // probe came without a stamp (0) or the clock was set back between the
    // two, and at most what the echo's field holds.
    static uint32_t Ns(int64_t arrivedAtNs, int64_t answeredAtNs);

    // The echo of `data` if it is a well-formed probe, of the probe's
    // version, with the turnaround up to now; to be sent at once.
    static std::optional<LatencyDatagram> EchoNow(const char* data, int length,
                                                  int64_t arrivedAtNs);
};
