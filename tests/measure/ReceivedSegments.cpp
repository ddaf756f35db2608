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
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    const bool ipv6 = getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                      local.ss_family == AF_INET6;
    received.headerBytes = ipv6 ? 60 : 40;
    if ((info.tcpi_options & TCPI_OPT_TIMESTAMPS) != 0)
        received.headerBytes += 12;
    return received;
}

}  // namespace measuretest
