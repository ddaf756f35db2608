// Public. Where the IPv4 or IPv6 datagram lies in a frame as the capture
// delivers it, for every link type the capture endpoint accepts.
#pragma once

#include <cstdint>

bool IsSupportedLinkType(int linkType);

struct LinkDatagram {
    const unsigned char* data;  // first byte of the IP header
    uint32_t captured;          // bytes of it present in the frame's snapshot
    uint32_t length;            // the datagram's whole size on the wire
};

// Strips the link header from a frame of `captured` bytes that was
// `wireLength` bytes on the wire. False when the frame carries no IPv4
// datagram or too little of one to tell.
bool FindIpv4Datagram(int linkType, const unsigned char* frame, uint32_t captured,
                      uint32_t wireLength, LinkDatagram* datagram);
// The same for an IPv6 datagram (also of DLT_IPV6 frames, which the capture
// endpoint does not open yet).
bool FindIpv6Datagram(int linkType, const unsigned char* frame, uint32_t captured,
                      uint32_t wireLength, LinkDatagram* datagram);
