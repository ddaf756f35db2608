// Public. Plain records of the IPv4, TCP and UDP headers of a captured
// datagram, and their decoders. Decoders read a fixed number of bytes (20,
// 20 and 8) and validate nothing: callers check the length first.
#pragma once

struct IpHeaderInfo {
    int version;
    int headerLength;
    int precedence;
    bool lowDelay;
    bool highThroughput;
    bool highReliability;
    int totalLength;     // raw: network byte order copied unchanged
    int identification;  // raw
    bool reservedFlag;
    bool dontFragment;
    bool moreFragments;
    int fragmentOffset;
    int timeToLive;
    int protocol;
    int checksum;  // raw
    char sourceAddress[24];
    char destinationAddress[24];
};

struct TcpHeaderInfo {
    int sourcePort;  // host order
    int destinationPort;
    int sequenceNumber;         // raw
    int acknowledgementNumber;  // raw
    int dataOffset;
    int reserved;
    bool urgent;
    bool acknowledge;
    bool push;
    bool reset;
    bool synchronize;
    bool finish;
    int window;         // raw
    int checksum;       // raw
    int urgentPointer;  // raw
};

struct UdpHeaderInfo {
    int sourcePort;  // host order
    int destinationPort;
    int length;    // raw
    int checksum;  // raw
};

IpHeaderInfo DecodeIpHeader(const char* datagram);
TcpHeaderInfo DecodeTcpHeader(const char* header);
UdpHeaderInfo DecodeUdpHeader(const char* header);
