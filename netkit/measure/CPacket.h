// Public. Capture endpoint: every IPv4 datagram of the interface that holds
// a local address, both directions, handed to a callback on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "toolkit/WorkerThread.h"

// data: the datagram from the first byte of its IPv4 header. length: the
// datagram's whole size on the wire (IPv4 bytes, link header excluded), or a
// negative value for a failed receive. Only the first min(length, 120) bytes
// are readable (the capture keeps a short snapshot, CPacket::kSnapshotBytes);
// bytes past what the wire carried read as zero.
struct pcap_pkthdr;

using CaptureCallback = void (*)(const char* data, int length);

class CPacket : public WorkerThread {
  public:
    // The longest IPv4 header (60 bytes) and TCP header (60): a SYN's MSS
    // option and a segment's header length behind IPv4 options.
    static constexpr int kSnapshotBytes = 120;

    explicit CPacket(CaptureCallback callback);
    ~CPacket() override;

    bool Start(const std::string& localAddress, int port);
    void Stop();
    std::string GetError() const;
    // Datagrams that the kernel dropped since Start (pcap's counter).
    uint64_t GetDropCount() const;
    // Inside the callback, on the capture thread: when the kernel took the
    // frame (CLOCK_REALTIME nanoseconds). The capture hands frames over in
    // blocks, so this can lie well before the callback runs.
    static int64_t FrameTimeNs();

  protected:
    uint32_t Run() override;
    void Wake() override;

  private:
    CaptureCallback callback;
    struct State;
    // pcap's per-frame handler (capture thread): strips the link header and
    // hands the datagram's snapshot to the callback.
    static void OnFrame(unsigned char* user, const pcap_pkthdr* header, const unsigned char* frame);
    void RefreshDropCount();

    std::unique_ptr<State> state;
};
