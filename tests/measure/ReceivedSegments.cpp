#include "ReceivedSegments.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace measuretest {

ReceivedSegments ReadReceivedSegments(int socket) {
    ReceivedSegments received;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return received;
    received.segments = info.tcpi_segs_in;
    if ((info.tcpi_options & TCPI_OPT_TIMESTAMPS) != 0)
        received.headerBytes = 52;
    return received;
}

}  // namespace measuretest
