// Kernel counters of one interface inside a test namespace, read every few
// milliseconds on a thread of their own, so that a test can ask what crossed
// the interface between any two instants, for example over one period of a
// program's meter.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class CounterTrace {
  public:
    using Clock = std::chrono::steady_clock;

    struct Point {
        Clock::time_point at;
        uint64_t rxBytes = 0;
        uint64_t rxPackets = 0;
        uint64_t txBytes = 0;
        uint64_t txPackets = 0;
    };

    // Starts reading at once; `linkHeaderBytes` is what the interface counts
    // per packet beyond the IPv4 datagram (14 on veth).
    CounterTrace(const std::string& ns, const std::string& interface, int linkHeaderBytes,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(10));
    ~CounterTrace();
    CounterTrace(const CounterTrace&) = delete;
    CounterTrace& operator=(const CounterTrace&) = delete;

    // False when the namespace or the interface could not be read.
    bool Ok() const;
    void Stop();

    // Bytes of whole IPv4 datagrams received (or sent) between two instants,
    // interpolated between readings; nothing when the trace does not cover
    // both instants.
    std::optional<double> ReceivedIpBytes(Clock::time_point from, Clock::time_point to) const;
    std::optional<double> SentIpBytes(Clock::time_point from, Clock::time_point to) const;
    std::vector<Point> Points() const;

    // One interface's line of a /proc/net/dev text; nothing when absent.
    static std::optional<Point> Parse(const std::string& procNetDev, const std::string& interface);

  private:
    void Sample();
    std::optional<double> IpBytesAt(Clock::time_point at, bool received) const;

    const std::string ns, interface;
    const int linkHeaderBytes;
    const std::chrono::milliseconds interval;

    mutable std::mutex lock;
    std::vector<Point> points;
    bool failed = false;
    bool stopping = false;
    std::thread reader;
};

}  // namespace testsupport
