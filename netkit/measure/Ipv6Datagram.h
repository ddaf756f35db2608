// Public. A captured IPv6 datagram decoded through its extension-header
// chain: what counting it needs (its size on the wire, the upper-layer
// protocol and ports, its fragment, where the TCP header starts), read
// only after checking that the bytes are there.
#pragma once

#include <cstdint>

struct Ipv6Datagram {
    // Why a datagram was not decoded; kDecoded when it was.
    enum Verdict {
        kDecoded = 0,
        kNotIpv6,            // version is not 6
        kTruncated,          // a header runs past the datagram's end on the wire
        kPastSnapshot,       // a header runs past the bytes the capture kept
        kChainTooLong,       // more than kMaxExtensionHeaders, or past kMaxHeaderBytes
        kMisplacedHopByHop,  // hop-by-hop options other than first (RFC 8200, 4.1)
        kBadOptions,         // an option runs past its header
        kBadJumbo,           // a jumbo payload option that RFC 2675 forbids
    };

    // The extension headers followed (each at most once or twice, in the
    // order RFC 8200 recommends, makes six), and how far the headers may
    // reach before the upper-layer header: the capture's snapshot must hold
    // kMaxHeaderBytes plus the longest TCP header (60).
    static constexpr int kMaxExtensionHeaders = 8;
    static constexpr int kMaxHeaderBytes = 40 + 256;
    static constexpr int kHeaderBytes = 40;

    // data: the datagram from its first byte, `readable` bytes of it there;
    // length: its whole size as the link carried it (the capture's wire
    // length less the link header, as FindIpv6Datagram gives it). Fills
    // `out` when it returns kDecoded, leaves it unspecified otherwise.
    //
    // Size on the wire: 40 + the payload length field. A payload length of
    // 0 with a hop-by-hop jumbo payload option (RFC 2675) counts 40 + the
    // option's length, which must be above 65535 and no more than `length`,
    // in a datagram without a fragment header. A payload length of 0 with
    // headers behind it and no jumbo option is what Linux's BIG TCP hands a
    // capture for a merged or unsplit datagram over 64 KiB: it counts
    // `length` when that is over 65575 bytes (more than any payload length
    // can say), and is truncated otherwise.
    static Verdict Decode(const char* data, int readable, uint32_t length, Ipv6Datagram* out);

    const uint8_t* source;       // 16 bytes, inside the datagram
    const uint8_t* destination;  // 16 bytes, inside the datagram
    uint32_t wireLength;         // the datagram's whole size on the wire
    bool jumbo;                  // sized by a jumbo option or by the link (above)
    int extensionHeaders;        // how many were followed
    // 40 plus the extension headers followed: the datagram's IP headers
    // (of a non-first fragment too, its fragment header the last of them).
    int headerBytes;
    // The protocol after the chain (6 TCP, 17 UDP, 58 ICMPv6, 59 none, 50
    // ESP, ...), and where its header starts: 40 plus the extension
    // headers. For a non-first fragment: the protocol its fragment header
    // names, and upperOffset -1 (its bytes continue the first fragment's).
    int upperProtocol;
    int upperOffset;
    // TCP and UDP with their first bytes present: the ports (host order).
    // TCP also has all 20 bytes of its fixed header readable (the segment
    // rule reads its data offset and flags at upperOffset + 12 and + 13).
    bool hasPorts;
    uint16_t sourcePort;
    uint16_t destinationPort;
    // A fragment header: its identification, offset in bytes and M flag.
    // A first fragment has offset 0 (with more to come unless it is an
    // atomic fragment, RFC 6946); a non-first one carries no ports.
    bool fragmented;
    uint32_t fragmentId;
    uint32_t fragmentOffset;
    bool moreFragments;

    bool IsFirstFragment() const { return fragmented && fragmentOffset == 0 && moreFragments; }
    bool IsLaterFragment() const { return fragmented && fragmentOffset != 0; }
};

// "truncated", "past the snapshot", ...: for logs and test names.
const char* Ipv6VerdictText(Ipv6Datagram::Verdict verdict);
