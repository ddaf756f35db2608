// Series beside other traffic: Velthar and Morquin as processes without
// windows in their namespaces, the driver's host sending 30 Mbit/s of UDP
// from another of its addresses to another host through the same
// 100 Mbit/s egress the tests use. The tests' figures must be their own
// flows' alone: test 4 shows no loss the path did not have, and test 1's
// upload is what its own flow carried, by the node's interface, which only
// the test's datagrams reach (the other traffic ends at the router).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../protocol/TestPeers.h"
#include "ChildProcess.h"
#include "CounterTrace.h"
#include "RoutedNetns.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildEnvironment;
using testsupport::ChildProcess;
using testsupport::CounterTrace;
using testsupport::EnterNamespace;
using testsupport::RoutedNetns;

constexpr int kSeconds = 3;
constexpr int kNodeStartMs = 10000;
constexpr int kSeriesTimeoutMs = 90000;
constexpr const char* kOtherAddress = "198.18.1.12";  // the driver's host
constexpr uint16_t kOtherPort = 9;                    // dropped at the router
// 30 Mbit/s: 1250-byte datagrams, 3 every millisecond.
constexpr int kOtherDatagramBytes = 1250;
constexpr int kOtherPerMs = 3;
// The largest datagram on the hop: segments go out at wire size.
constexpr double kLargestDatagram = 1500;

const ChildEnvironment kNoDisplay =
    ChildEnvironment::Inherited({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});

QJsonObject ReadJson(const std::string& path) {
    QFile file(QString::fromStdString(path));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    return QJsonDocument::fromJson(file.readAll()).object();
}

QJsonObject TestOf(const QJsonObject& root, int id) {
    for (const QJsonValue& test : root["tests"].toArray()) {
        if (test.toObject()["id"].toInt() == id)
            return test.toObject();
    }
    return {};
}

// The other traffic: a paced UDP flow from another address of the driver's
// host, until stopped.
class OtherSender {
  public:
    explicit OtherSender(const RoutedNetns& net) {
        EnterNamespace inDriver(net.DriverNs());
        socketFd = peers::Fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_in from = peers::MakeAddress(kOtherAddress, 0);
        ok = inDriver.Ok() &&
             bind(socketFd.Get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0;
        if (ok)
            thread = std::thread([this] { Send(); });
    }
    ~OtherSender() { Stop(); }
    void Stop() {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
    bool Ok() const { return ok; }
    // What it sent, in Mbit/s over its whole run.
    double Mbps() const { return megabits / seconds; }

  private:
    void Send() {
        // Ahead of everything else on a busy machine: a flow that paused
        // would leave the tests a share of the egress that changes within
        // their seconds.
        sched_param realtime{};
        realtime.sched_priority = 10;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime);
        const std::vector<char> payload(kOtherDatagramBytes - 28, 'o');
        const sockaddr_in to = peers::MakeAddress(RoutedNetns::kRouterDriverSide, kOtherPort);
        const auto start = std::chrono::steady_clock::now();
        int64_t sent = 0;
        while (!stopping) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            const int64_t due =
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() *
                kOtherPerMs;
            // Behind after a pause: at most a few milliseconds' worth at once.
            for (int burst = 0; sent < due && burst < 4 * kOtherPerMs; ++burst, ++sent) {
                sendto(socketFd.Get(), payload.data(), payload.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
            if (sent < due - 4 * kOtherPerMs)
                sent = due - 4 * kOtherPerMs;
            std::this_thread::sleep_for(500us);
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        megabits = static_cast<double>(sent) * kOtherDatagramBytes * 8 / 1e6;
    }

    bool ok = false;
    peers::Fd socketFd;
    std::atomic<bool> stopping{false};
    std::thread thread;
    double megabits = 0, seconds = 1;
};

// The router's nft counters of what each of the driver host's addresses
// sent towards the node, read every few milliseconds on a thread of their
// own: the bytes that left the driver's egress, per address, between any
// two instants.
class SourceCounters {
  public:
    using Clock = std::chrono::steady_clock;

    SourceCounters(const RoutedNetns& net, std::vector<std::string> sources)
        : ns(net.RouterNs()), sources(std::move(sources)) {
        std::string rules = "table ip flows { chain pre { type filter hook prerouting priority 0; ";
        for (const std::string& source : this->sources)
            rules += "ip saddr " + source + " ip daddr " + RoutedNetns::kNodeAddress + " counter; ";
        rules += "}; }";
        ok = testsupport::RunCommand("echo \"" + rules + "\" | ip netns exec " + ns +
                                     " nft -f -") == 0;
        if (ok)
            reader = std::thread([this] { Read(); });
    }
    ~SourceCounters() { Stop(); }
    void Stop() {
        stopping = true;
        if (reader.joinable())
            reader.join();
    }
    bool Ok() const { return ok; }

    // Bytes of IPv4 datagrams from sources[index] between two instants,
    // interpolated between readings.
    std::optional<double> Bytes(size_t index, Clock::time_point from, Clock::time_point to) const {
        const auto at = [&](Clock::time_point instant) -> std::optional<double> {
            for (size_t k = 1; k < points.size(); ++k) {
                if (points[k].at < instant)
                    continue;
                const Point& a = points[k - 1];
                const Point& b = points[k];
                if (a.at > instant)
                    return std::nullopt;
                const double share = std::chrono::duration<double>(instant - a.at).count() /
                                     std::chrono::duration<double>(b.at - a.at).count();
                return a.bytes[index] + share * (b.bytes[index] - a.bytes[index]);
            }
            return std::nullopt;
        };
        const auto start = at(from), end = at(to);
        if (!start || !end)
            return std::nullopt;
        return *end - *start;
    }

  private:
    struct Point {
        Clock::time_point at;
        std::vector<double> bytes;
    };

    void Read() {
        // Its readings (and the commands it runs, which inherit this) are
        // stamped close to when the counters were read, also on a busy
        // machine.
        sched_param realtime{};
        realtime.sched_priority = 10;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &realtime);
        const std::regex counter("counter packets [0-9]+ bytes ([0-9]+)");
        while (!stopping) {
            const auto before = Clock::now();
            std::string listing;
            testsupport::RunCommand("ip netns exec " + ns + " nft list table ip flows", &listing);
            const auto after = Clock::now();
            Point point{before + (after - before) / 2, {}};
            for (std::sregex_iterator it(listing.begin(), listing.end(), counter), end; it != end;
                 ++it) {
                point.bytes.push_back(std::stod((*it)[1]));
            }
            if (point.bytes.size() == sources.size())
                points.push_back(point);
            std::this_thread::sleep_for(20ms);
        }
    }

    const std::string ns;
    const std::vector<std::string> sources;
    bool ok = false;
    std::atomic<bool> stopping{false};
    // Written by the reader only until Stop() joins it; read after that.
    std::vector<Point> points;
    std::thread reader;
};

class OtherTrafficSeriesTest : public RoutedNetnsTest {
  protected:
    void SetUp() override {
        RoutedNetnsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(dir.isValid());
        // The driver's host sends through a 100 Mbit/s egress, in segments
        // of wire size, so that every counter below sees plain datagrams.
        Run(net->DriverNs(), "tc qdisc replace dev " + net->DriverIf() +
                                 " root tbf rate 100mbit burst 256kb latency 50ms");
        for (const auto& [ns, interface] : {std::pair{net->DriverNs(), net->DriverIf()},
                                            std::pair{net->NodeNs(), net->NodeIf()}}) {
            Run(ns, "ip link set dev " + interface + " gso_max_size 1514 gso_max_segs 1");
        }
        Run(net->DriverNs(),
            std::string("ip addr add ") + kOtherAddress + "/24 dev " + net->DriverIf());
        // The router takes the other traffic in silently: no port-unreachable
        // answers.
        ASSERT_EQ(testsupport::RunCommand(
                      "echo \"table ip other { chain in { type filter hook input priority 0; "
                      "udp dport " +
                      std::to_string(kOtherPort) + " drop; }; }\" | ip netns exec " +
                      net->RouterNs() + " nft -f -"),
                  0);
    }

    // Datagrams the hop from the driver's host to the router dropped after
    // the driver's capture saw them leave: the veth's transmit drops and the
    // router's receive drops (its backlog overflows when a starved machine
    // falls behind). Such a datagram counts as sent, and no counter past
    // the capture sees it.
    uint64_t HopDrops() {
        std::string driverSide, routerSide;
        net->Exec(net->DriverNs(),
                  "cat /sys/class/net/" + net->DriverIf() + "/statistics/tx_dropped", &driverSide);
        net->Exec(net->RouterNs(),
                  "cat /sys/class/net/" + net->RouterDriverIf() + "/statistics/rx_dropped",
                  &routerSide);
        return std::stoull("0" + driverSide) + std::stoull("0" + routerSide);
    }

    void Run(const std::string& ns, const std::string& command) {
        std::string output;
        ASSERT_EQ(net->Exec(ns, command, &output), 0) << command << ": " << output;
    }

    void StartNode() {
        node = std::make_unique<ChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", net->NodeNs(), MORQUIN_PROGRAM,
                                     "--host", RoutedNetns::kNodeAddress, "--port", "20000"},
            kNoDisplay);
        ASSERT_TRUE(node->Started());
        ASSERT_TRUE(node->WaitForOutput("hosting on ", kNodeStartMs)) << node->AllOutput();
    }

    std::unique_ptr<ChildProcess> StartDriver(const char* client, const std::string& tests,
                                              const std::string& json, int seconds = kSeconds) {
        auto driver = std::make_unique<ChildProcess>(
            std::vector<std::string>{"ip", "netns", "exec", net->DriverNs(), VELTHAR_PROGRAM,
                                     "--node", RoutedNetns::kNodeAddress, "--client", client,
                                     "--seconds", std::to_string(seconds), "--tests", tests,
                                     "--json", json, "--no-history"},
            kNoDisplay);
        EXPECT_TRUE(driver->Started());
        return driver;
    }

    std::string Path(const char* name) { return dir.filePath(name).toStdString(); }

    // The figures of a test's recorded seconds (KB/s) against the bytes the
    // router counted from `source` over the same seconds. Typically within
    // 0.3 %; 5 % because with both cores busy three programs' capture and
    // meter threads wait for a core, and a meter held up for a period
    // counts the datagrams stamped meanwhile in no period (B, at a small
    // share of the egress beside A's flood, read up to 4 % low so).
    static void ExpectOwnFlows(const SourceCounters& counters, size_t source,
                               const QJsonObject& test, const char* figure, const char* who,
                               double dropSlack) {
        const QJsonArray samples = test["upload"].toObject()[figure].toArray();
        const QJsonArray ends = test["second_ends"].toArray();
        ASSERT_EQ(samples.size(), ends.size());
        ASSERT_GT(samples.size(), 0);
        double measured = 0;
        for (const QJsonValue& sample : samples)
            measured += sample.toDouble() * 1000.0;
        const auto carried =
            counters.Bytes(source, OnTraceClock(ends.first()) - 1s, OnTraceClock(ends.last()));
        ASSERT_TRUE(carried.has_value()) << who;
        std::cout << who << ": " << measured / 1000.0 << " KB in " << samples.size()
                  << " s, its own flows " << *carried / 1000.0 << " KB\n";
        ExpectWithin(measured, *carried, dropSlack, 0.05, who);
    }

    // `measured` is within `share` of `carried`, plus what the hop dropped
    // after the capture (`dropSlack` bytes at most) above it.
    static void ExpectWithin(double measured, double carried, double dropSlack, double share,
                             const std::string& what) {
        EXPECT_GE(measured, (1.0 - share) * carried) << what;
        EXPECT_LE(measured, (1.0 + share) * (carried + dropSlack)) << what;
    }

    // Realtime instants of the JSON ("second_ends") on the trace's clock.
    static CounterTrace::Clock::time_point OnTraceClock(const QJsonValue& isoEnd) {
        const int64_t endMs =
            QDateTime::fromString(isoEnd.toString(), Qt::ISODateWithMs).toMSecsSinceEpoch();
        const auto nowReal = std::chrono::system_clock::now();
        const auto nowSteady = CounterTrace::Clock::now();
        const auto ago = nowReal.time_since_epoch() - std::chrono::milliseconds(endMs);
        return nowSteady - std::chrono::duration_cast<CounterTrace::Clock::duration>(ago);
    }

    QTemporaryDir dir;
    std::unique_ptr<ChildProcess> node;
};

TEST_F(OtherTrafficSeriesTest, TestsReadTheirOwnFlowsBesideOtherTraffic) {
    CounterTrace nodeInterface(net->NodeNs(), net->NodeIf(), RoutedNetns::kLinkHeaderBytes);
    ASSERT_TRUE(nodeInterface.Ok());
    StartNode();
    OtherSender other(*net);
    ASSERT_TRUE(other.Ok());
    const std::string json = Path("series.json");
    const uint64_t dropsBefore = HopDrops();
    std::unique_ptr<ChildProcess> driver = StartDriver(RoutedNetns::kDriverAddress, "1,4", json);
    ASSERT_EQ(driver->Wait(kSeriesTimeoutMs), std::optional<int>(0)) << driver->AllOutput();
    const double dropSlack = static_cast<double>(HopDrops() - dropsBefore) * kLargestDatagram;
    other.Stop();
    nodeInterface.Stop();
    std::cout << driver->Stdout() << "other traffic: " << other.Mbps() << " Mbit/s\n";
    EXPECT_GT(other.Mbps(), 25.0) << "the other traffic did not flow";

    const QJsonObject root = ReadJson(json);
    ASSERT_EQ(root["end"].toString(), "finished");

    // Test 4: the path past the driver's egress loses nothing. Over the
    // test: a second whose datagrams a starved node handed over late lends
    // its bytes to a neighbour (seen at a load of 12 on two cores), which
    // moves single seconds' loss either way but not the test's.
    const QJsonObject udp = TestOf(root, 4);
    const QJsonObject udpUpload = udp["upload"].toObject();
    const QJsonArray losses = udpUpload["loss_percent"].toArray();
    const QJsonArray sent = udpUpload["sent"].toArray();
    const QJsonArray delivered = udpUpload["samples"].toArray();
    ASSERT_EQ(losses.size(), kSeconds);
    ASSERT_EQ(sent.size(), kSeconds);
    ASSERT_EQ(delivered.size(), kSeconds);
    double sentTotal = 0, deliveredTotal = 0;
    for (int k = 0; k < kSeconds; ++k) {
        ASSERT_TRUE(losses[k].isDouble()) << "a second without the node's figure";
        sentTotal += sent[k].toDouble();
        deliveredTotal += delivered[k].toDouble();
    }
    EXPECT_LT(100.0 * (sentTotal - deliveredTotal - dropSlack / 1000.0) / sentTotal, 1.0)
        << "loss the path did not have (" << dropSlack / 1000.0 << " KB dropped on the hop)";

    // Test 1: each second against what reached the node's interface in the
    // same second, and the whole test within 2 %.
    const QJsonObject tcp = TestOf(root, 1);
    const QJsonArray samples = tcp["upload"].toObject()["samples"].toArray();
    const QJsonArray ends = tcp["second_ends"].toArray();
    ASSERT_EQ(samples.size(), kSeconds);
    ASSERT_EQ(ends.size(), kSeconds);
    double measured = 0, kernel = 0;
    for (int k = 0; k < kSeconds; ++k) {
        const auto end = OnTraceClock(ends[k]);
        const auto carried = nodeInterface.ReceivedIpBytes(end - 1s, end);
        ASSERT_TRUE(carried.has_value()) << "second " << k + 1;
        const double sample = samples[k].toDouble() * 1000.0;
        std::cout << "test 1 second " << k + 1 << ": upload " << sample / 1000.0
                  << " KB/s, its own flow " << *carried / 1000.0 << " KB\n";
        // A second in which the flow had barely started has no share to
        // speak of.
        if (*carried >= 100'000.0)
            ExpectWithin(sample, *carried, dropSlack, 0.05, "second " + std::to_string(k + 1));
        measured += sample;
        kernel += *carried;
    }
    ExpectWithin(measured, kernel, dropSlack, 0.02, "test 1");
}

// Two drivers on one host, from two addresses, at one node: A floods test 4
// while B runs test 1. Each driver's figures are its own flows', though the
// other's datagrams cross the same interface.
TEST_F(OtherTrafficSeriesTest, TwoDriversOfOneHostEachReadTheirOwnFlows) {
    SourceCounters router(*net, {RoutedNetns::kDriverAddress, kOtherAddress});
    ASSERT_TRUE(router.Ok());
    StartNode();
    const std::string jsonA = Path("a.json"), jsonB = Path("b.json");
    const uint64_t dropsBefore = HopDrops();
    std::unique_ptr<ChildProcess> driverA = StartDriver(RoutedNetns::kDriverAddress, "4", jsonA, 7);
    // B starts once A floods, so that its test runs beside the flood.
    ASSERT_TRUE(driverA->WaitForOutput("Test 4:", kNodeStartMs)) << driverA->AllOutput();
    std::unique_ptr<ChildProcess> driverB = StartDriver(kOtherAddress, "1", jsonB);
    ASSERT_EQ(driverB->Wait(kSeriesTimeoutMs), std::optional<int>(0)) << driverB->AllOutput();
    ASSERT_EQ(driverA->Wait(kSeriesTimeoutMs), std::optional<int>(0)) << driverA->AllOutput();
    router.Stop();
    const double dropSlack = static_cast<double>(HopDrops() - dropsBefore) * kLargestDatagram;
    std::cout << driverA->Stdout() << driverB->Stdout();

    const QJsonObject rootA = ReadJson(jsonA), rootB = ReadJson(jsonB);
    std::cout << "capture drops: A " << rootA["capture_drops"].toInteger() << ", B "
              << rootB["capture_drops"].toInteger() << "; hop drops " << dropSlack / 1500 << "\n";
    const QJsonObject udp = TestOf(rootA, 4);
    const QJsonObject tcp = TestOf(rootB, 1);
    // B's test ran beside A's flood for most of its seconds.
    const auto firstEnd = [](const QJsonObject& test) {
        return OnTraceClock(test["second_ends"].toArray().first());
    };
    const auto lastEnd = [](const QJsonObject& test) {
        return OnTraceClock(test["second_ends"].toArray().last());
    };
    const auto overlap =
        std::min(lastEnd(udp), lastEnd(tcp)) - std::max(firstEnd(udp), firstEnd(tcp)) + 1s;
    ASSERT_GE(overlap, 2s) << "the tests did not run together";

    ExpectOwnFlows(router, 0, udp, "sent", "driver A, test 4 sent", dropSlack);
    ExpectOwnFlows(router, 1, tcp, "samples", "driver B, test 1 upload", dropSlack);
}

}  // namespace
