// Internal to the capture tests. What a receiving TCP socket's kernel
// counted of its connection, read where the kernel's own header defines it
// (glibc's tcp_info stops short of these fields).
#pragma once

#include <cstdint>

namespace measuretest {

struct ReceivedSegments {
    // Segments as the wire carried them: the kernel counts each segment of
    // a datagram that arrived unsplit. 0 when unknown.
    uint32_t segments = 0;
    // IP (IPv4 or IPv6, without options) and TCP header bytes of each data
    // segment.
    int headerBytes = 40;
};

ReceivedSegments ReadReceivedSegments(int socket);

}  // namespace measuretest
