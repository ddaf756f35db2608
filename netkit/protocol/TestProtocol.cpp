#include "TestProtocol.h"

const char* TestTitle(int test) {
    switch (test) {
        case TcpUpload:
            return "TCP - Upload test";
        case TcpDownload:
            return "TCP - Download test";
        case TcpUploadDownload:
            return "TCP - Upload/Download test";
        case UdpUpload:
            return "UDP - Upload test";
        case UdpDownload:
            return "UDP - Download test";
        case UdpUploadDownload:
            return "UDP - Upload/Download test";
        default:
            return nullptr;
    }
}

bool DriverSends(int test) {
    return test == TcpUpload || test == TcpUploadDownload || test == UdpUpload ||
           test == UdpUploadDownload;
}

bool NodeSends(int test) {
    return test == TcpDownload || test == TcpUploadDownload || test == UdpDownload ||
           test == UdpUploadDownload;
}

bool IsStreamTest(int test) {
    return test >= TcpUpload && test <= TcpUploadDownload;
}

std::array<uint8_t, kLengthMessageSize> MakeLengthMessage(uint16_t testSeconds) {
    // Little-endian on the wire, whatever the host's order.
    return {kLengthMessageTag, static_cast<uint8_t>(testSeconds & 0xFF),
            static_cast<uint8_t>(testSeconds >> 8)};
}

uint16_t ReadLengthMessage(const char* block) {
    const auto low = static_cast<uint8_t>(block[1]);
    const auto high = static_cast<uint8_t>(block[2]);
    return static_cast<uint16_t>(low | (high << 8));
}
