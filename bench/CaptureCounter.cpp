// The measuring side of the capture benchmark: CPacket feeding a
// TrafficMeter on one local address until SIGINT or SIGTERM, then the
// totals of the meter's reports and pcap's drop count.
//   capture_counter ADDRESS
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "measure/CPacket.h"
#include "measure/TrafficMeter.h"

namespace {

TrafficMeter* meter = nullptr;
std::atomic<unsigned long long> datagrams{0};
std::mutex totalsLock;
double countedBytes = 0;
std::atomic<int> periods{0};

void OnCapture(const char* data, int length) {
    datagrams.fetch_add(1, std::memory_order_relaxed);
    meter->CountDatagram(data, length, CPacket::FrameTimeNs());
}

void OnReport(int kind, float download, float upload) {
    if (kind != DataBytes)
        return;
    std::lock_guard<std::mutex> hold(totalsLock);
    countedBytes += double(download) + double(upload);
    ++periods;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ADDRESS\n", argv[0]);
        return 2;
    }
    // Block the stop signals before any thread starts; main waits for them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    TrafficFilter filter;
    filter.AddAddressRule("*.*.*.*", 1);
    filter.AddPortRule(0, 1);
    filter.SetLocalAddress(argv[1]);
    const std::vector<TrafficFilter> filters{filter};
    TrafficMeter trafficMeter(OnReport);
    meter = &trafficMeter;
    CPacket capture(OnCapture);
    if (!capture.Start(argv[1], 0)) {
        std::fprintf(stderr, "CPacket::Error %s\n", capture.GetError().c_str());
        return 1;
    }
    constexpr unsigned kPeriodMs = 100;
    trafficMeter.Start(kPeriodMs, filters);
    std::printf("ready\n");
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    capture.Stop();
    // Let two more periods report what the capture handed over last.
    const int atStop = periods;
    while (periods < atStop + 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    trafficMeter.Stop(true);

    std::lock_guard<std::mutex> hold(totalsLock);
    std::printf("counted_bytes=%.0f datagrams=%llu pcap_drops=%llu\n", countedBytes,
                datagrams.load(), static_cast<unsigned long long>(capture.GetDropCount()));
    return 0;
}
