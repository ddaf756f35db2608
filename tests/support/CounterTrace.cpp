#include "CounterTrace.h"

#include <fstream>
#include <sstream>

#include "NetnsPair.h"

namespace testsupport {

namespace {
constexpr auto kSlowestReading = std::chrono::milliseconds(2);
}  // namespace

CounterTrace::CounterTrace(const std::string& ns, const std::string& interface, int linkHeaderBytes,
                           std::chrono::milliseconds interval)
    : ns(ns), interface(interface), linkHeaderBytes(linkHeaderBytes), interval(interval) {
    reader = std::thread([this] { Sample(); });
    // The first reading tells whether the trace works at all.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard hold(lock);
            if (failed || !points.empty())
                return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

CounterTrace::~CounterTrace() {
    Stop();
}

void CounterTrace::Stop() {
    {
        std::lock_guard hold(lock);
        stopping = true;
    }
    if (reader.joinable())
        reader.join();
}

bool CounterTrace::Ok() const {
    std::lock_guard hold(lock);
    return !failed && !points.empty();
}

void CounterTrace::Sample() {
    // /proc/thread-self/net shows the network namespace of the reading
    // thread, while /sys/class/net shows that of whoever mounted /sys.
    EnterNamespace inside(ns);
    if (!inside.Ok()) {
        std::lock_guard hold(lock);
        failed = true;
        return;
    }
    auto next = Clock::now();
    for (;;) {
        const auto before = Clock::now();
        std::ifstream file("/proc/thread-self/net/dev");
        std::stringstream text;
        text << file.rdbuf();
        const auto after = Clock::now();
        std::optional<Point> point = Parse(text.str(), interface);
        {
            std::lock_guard hold(lock);
            if (!point) {
                failed = true;
                return;
            }
            // A reading during which the thread lost the processor has no
            // instant of its own; the next one will do.
            if (after - before <= kSlowestReading) {
                point->at = before + (after - before) / 2;
                points.push_back(*point);
            }
            if (stopping)
                return;
        }
        next += interval;
        std::this_thread::sleep_until(next);
    }
}

std::optional<CounterTrace::Point> CounterTrace::Parse(const std::string& procNetDev,
                                                       const std::string& interface) {
    std::istringstream lines(procNetDev);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const size_t start = line.find_first_not_of(' ');
        if (line.compare(start, colon - start, interface) != 0 || colon - start != interface.size())
            continue;
        // bytes packets errs drop fifo frame compressed multicast, then the
        // same eight for transmission.
        std::istringstream fields(line.substr(colon + 1));
        uint64_t value[16] = {};
        for (uint64_t& field : value) {
            if (!(fields >> field))
                return std::nullopt;
        }
        Point point;
        point.rxBytes = value[0];
        point.rxPackets = value[1];
        point.txBytes = value[8];
        point.txPackets = value[9];
        return point;
    }
    return std::nullopt;
}

std::optional<double> CounterTrace::IpBytesAt(Clock::time_point at, bool received) const {
    const auto ipBytes = [this, received](const Point& p) {
        const uint64_t bytes = received ? p.rxBytes : p.txBytes;
        const uint64_t packets = received ? p.rxPackets : p.txPackets;
        return static_cast<double>(bytes) - static_cast<double>(packets) * linkHeaderBytes;
    };
    if (points.empty() || at < points.front().at || at > points.back().at)
        return std::nullopt;
    for (size_t i = 1; i < points.size(); ++i) {
        if (points[i].at < at)
            continue;
        const Point& a = points[i - 1];
        const Point& b = points[i];
        const std::chrono::duration<double> span = b.at - a.at;
        const std::chrono::duration<double> into = at - a.at;
        const double share = span.count() > 0 ? into.count() / span.count() : 1.0;
        return ipBytes(a) + (ipBytes(b) - ipBytes(a)) * share;
    }
    return ipBytes(points.back());
}

std::optional<double> CounterTrace::ReceivedIpBytes(Clock::time_point from,
                                                    Clock::time_point to) const {
    std::lock_guard hold(lock);
    const auto start = IpBytesAt(from, true);
    const auto end = IpBytesAt(to, true);
    if (!start || !end)
        return std::nullopt;
    return *end - *start;
}

std::optional<double> CounterTrace::SentIpBytes(Clock::time_point from,
                                                Clock::time_point to) const {
    std::lock_guard hold(lock);
    const auto start = IpBytesAt(from, false);
    const auto end = IpBytesAt(to, false);
    if (!start || !end)
        return std::nullopt;
    return *end - *start;
}

std::vector<CounterTrace::Point> CounterTrace::Points() const {
    std::lock_guard hold(lock);
    return points;
}

}  // namespace testsupport
