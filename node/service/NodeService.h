// Public. The node's hosting, without any window: the server, the datagram
// endpoint, capture, the meter and the load generator, and a DriverSession
// for each connected driver, which reacts to that driver's messages. A window
// or the command line drives it and listens to it through a
// NodeServiceObserver. Each endpoint's callback carries its service along, so
// one process may hold several services.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DriverReports.h"
#include "NodeServiceObserver.h"
#include "ReportSender.h"
#include "measure/TrafficFilter.h"
#include "toolkit/IpNetwork.h"
#include "toolkit/Ipv4Network.h"

class CServer;
class CClientUDP;
class CPacket;
class DriverSession;
class LoadGenerator;
class SharedGenerator;
class TrafficMeter;

class NodeService {
  public:
    static constexpr uint32_t kSlotCount = 10;

    explicit NodeService(NodeServiceObserver& observer);
    ~NodeService();
    NodeService(const NodeService&) = delete;
    NodeService& operator=(const NodeService&) = delete;

    // Starts capture on `address`, the datagram endpoint on address:port and
    // the server on every address at `port`, then the meter. On failure the
    // observer hears which endpoint failed and whatever had started is
    // stopped again. Waits for a Stop() still ending first.
    bool Host(const std::string& address, uint16_t port);
    // Before Host(): drivers are served only from these networks; anyone
    // else is refused (observer's DriverRefused). None: everyone is served.
    // Networks of either family; an IPv4 driver that reaches the server's
    // IPv6 socket as a mapped address is held to the IPv4 ones.
    void AllowDrivers(std::vector<IpNetwork> networks);
    void AllowDrivers(const std::vector<Ipv4Network>& networks);
    // Ends hosting without waiting for any driver: the generator has ended
    // when this returns, and no driver's reaction begins any more. Every
    // connected driver is then sent its StopMessage, each behind its own
    // load, and the endpoints are stopped, on a worker of the service. The
    // observer's HostingStopped() tells the end. Does nothing unless hosting.
    void Stop();
    // Blocks until a Stop() under way has ended.
    void WaitUntilStopped();

    // True from a successful Host() until a Stop() has ended.
    bool IsHosting() const;
    // True while a Stop() is under way.
    bool IsStopping() const;
    // The last test length any driver told.
    uint16_t TestSeconds() const { return testSeconds.load(); }
    // True while some driver's message is being reacted to (its echo, its
    // run's start): a test waits for this to end before looking at the run.
    bool IsReacting() const;
    uint16_t Port() const { return nodePort; }
    const LoadGenerator& Generator() const;
    // True while a driver from `address` (dotted IPv4) is connected.
    bool IsConnectedDriver(const std::string& address) const;

    // The endpoints' callbacks, on their worker threads.
    // The server's: one received block of the driver in `slot`.
    void OnDriverMessage(int slot, const char* data, int length);
    // The server's: the driver in `slot` connected or left.
    void OnDriverConnection(int slot, bool connected);
    // The datagram endpoint's: a latency probe (kSize bytes) is sent straight
    // back to where it came from when that is a connected driver's address,
    // with the time since `arrivedAtNs` (the kernel's stamp of its arrival,
    // realtime ns; 0 for none) in an echo of version 2; anything else is
    // dropped.
    void OnNodeDatagram(const char* data, int length, const std::string& fromAddress,
                        uint16_t fromPort, int64_t arrivedAtNs = 0);
    void OnNodeCapture(const char* data, int length);
    void OnNodeMeterReport(int kind, float first, float second);

  private:
    enum class HostingState { Off, Hosting, Stopping };

    std::shared_ptr<DriverSession> SessionIn(int slot) const;
    std::vector<std::shared_ptr<DriverSession>> Sessions() const;
    // Under driversLock: the capture's test is the traffic with the drivers
    // connected now.
    void UpdateTestPeers();
    // The stop's second half, on the stopper thread.
    void FinishStop();
    // Each driver's StopMessage on a thread of its own, so that one slow to
    // take in its load holds up no other's.
    void SendStopMessages();
    void EndAllReports();
    // Reports one meter period's data bytes; the place to hang further
    // per-period work on.
    void ReportPeriod(float downloadBytes, float uploadBytes);
    // Meter thread: hands each driver's report of the closed period over to
    // the sender.
    void HandOverReports();
    void SendReport(const DeliveryReporter::Outgoing& report);

    NodeServiceObserver& observer;
    std::unique_ptr<CServer> server;
    std::unique_ptr<CClientUDP> datagramEndpoint;
    std::unique_ptr<CPacket> capture;
    std::unique_ptr<TrafficMeter> meter;
    std::unique_ptr<SharedGenerator> generator;
    std::vector<TrafficFilter> trafficFilters;
    // Written by Host() before any worker starts.
    uint16_t nodePort = 0;

    std::atomic<uint16_t> testSeconds{0};
    // Set when hosting begins to end: no driver's reaction begins any more.
    std::atomic<bool> hostingEnds{false};
    // Each driver's delivery reports, counted from its own address; their
    // sender, running while hosting.
    DriverReports reports;
    ReportSender reportSender;

    // Guards the check-and-report of meter periods against the end of
    // hosting, so that no rate is reported after HostingStopped.
    std::mutex reportLock;
    bool showReports = false;

    // The connected drivers' sessions by slot. Held only to look a session
    // up or to change the list, never while a session acts.
    mutable std::mutex driversLock;
    std::array<std::shared_ptr<DriverSession>, kSlotCount> sessions;

    std::atomic<HostingState> state{HostingState::Off};
    std::jthread stopper;
};
