// Public. Whether a captured datagram belongs to the test being measured,
// or is other traffic that shared the interface, and which way that went.
#pragma once

#include <cstdint>

// The capture decides this in the kernel, by the addresses of the test's
// two ends (see CPacket::SetTestPeers): the test's own datagrams are
// counted as the measured figures; everything else the interface carried
// is counted apart, by the direction the kernel saw it take.
enum class CaptureScope : uint8_t {
    Test,
    OtherArriving,
    OtherLeaving,
};
