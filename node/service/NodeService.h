// Public. The node's hosting, without any window: the server, the datagram
// endpoint, capture, the meter, the load generator and the reactions to the
// drivers' messages. A window or the command line drives it and listens to
// it through a NodeServiceObserver.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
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
#include "protocol/ControlMessageReader.h"
#include "toolkit/Ipv4Network.h"

class CServer;
class CClientUDP;
class CPacket;
class TrafficMeter;
class LoadGenerator;

// Waits until the driver in `slot` has acknowledged everything written to
// it, or `deadline` passes; true when there was anything to wait for.
bool WaitUntilSlotTakenIn(CServer& server, int slot,
                          std::chrono::steady_clock::time_point deadline);

class NodeService {
  public:
    static constexpr uint32_t kSlotCount = 10;

    // One service per process: the endpoints' plain callbacks reach it
    // through theNodeService, which the constructor sets.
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
    void AllowDrivers(std::vector<Ipv4Network> networks);
    // Ends hosting. The generator has ended when this returns; every
    // connected driver is then sent its StopMessage and the endpoints are
    // stopped on a worker of the service, so that a driver slow to read
    // holds up neither the caller nor the other drivers' messages. The
    // observer's HostingStopped() tells the end. Does nothing unless hosting.
    void Stop();
    // Blocks until a Stop() under way has ended.
    void WaitUntilStopped();

    // True from a successful Host() until a Stop() has ended.
    bool IsHosting() const;
    // True while a Stop() is under way.
    bool IsStopping() const;
    uint16_t TestSeconds() const;
    uint16_t Port() const { return nodePort; }
    const LoadGenerator& Generator() const { return *generator; }

    // The endpoints' callbacks (worker threads); see NodeMessageHandler.h.
    void HandleDriverMessage(int slot, const char* data, int length);
    void HandleConnection(int slot, bool connected);
    void HandleCapture(const char* data, int length);
    // A latency probe at the node's datagram endpoint (kSize bytes): sent
    // straight back to where it came from when that is a connected driver's
    // address, with the time since `arrivedAtNs` (the kernel's stamp of its
    // arrival, realtime ns; 0 for none) in an echo of version 2; anything
    // else is dropped.
    void HandleDatagram(const char* data, int length, const std::string& fromAddress,
                        uint16_t fromPort, int64_t arrivedAtNs = 0);
    // True while a driver from `address` (dotted IPv4) is connected.
    bool IsConnectedDriver(const std::string& address) const;
    void HandleMeterReport(int kind, float first, float second);

  private:
    enum class HostingState { Off, Hosting, Stopping };

    // Under driversLock: the capture's test is the traffic with the drivers
    // connected now.
    void UpdateTestPeers();
    // One message of a driver's; false once it closed the slot.
    bool HandleControlMessage(int slot, const ControlMessage& message);
    void StartGeneratorFor(int slot, uint8_t mode, const std::string& address, uint16_t port);
    // A driver may read a message only from a receive that returns it alone:
    // the StopMessage and the echoes wait this long at most for the load
    // written before them to be taken in. A driver that has not taken it
    // by then gets the message all the same.
    static constexpr auto kTakenInLimit = std::chrono::seconds(3);
    // Under handlerLock: answers a test message with its echo, behind any
    // load still queued for that driver (`loadWentToSlot`: the generator
    // was sending to it when the message came).
    void SendEchoAlone(int slot, char echo, bool loadWentToSlot);
    void ReportCount();
    // The stop's second half, on the stopper thread.
    void FinishStop();
    void SendStopMessages();
    // Reports one meter period's data bytes; the place to hang further
    // per-period work on.
    void ReportPeriod(float downloadBytes, float uploadBytes);
    // Under handlerLock: the slot's test message begins its reports anew (a
    // UDP upload test) or ends them (any other).
    void BeginReportsFor(int slot, int test);
    // Under handlerLock: once these return, no report of the slot (of any
    // slot) goes out any more.
    void EndReportsOf(int slot);
    void EndAllReports();
    // Meter thread: hands each driver's report of the closed period over to
    // the sender.
    void HandOverReports();
    void SendReport(const DeliveryReporter::Outgoing& report);

    NodeServiceObserver& observer;
    std::unique_ptr<CServer> server;
    std::unique_ptr<CClientUDP> datagramEndpoint;
    std::unique_ptr<CPacket> capture;
    std::unique_ptr<TrafficMeter> meter;
    std::unique_ptr<LoadGenerator> generator;
    std::vector<TrafficFilter> trafficFilters;
    // Written by Host() before any worker starts.
    uint16_t nodePort = 0;

    // Serialises the reactions that start or stop the generator or write
    // testSeconds; `stopping` (set under it) turns away driver messages while
    // hosting ends, so none can restart the generator. generatorSlot is the
    // slot whose message started the current run, -1 for none.
    mutable std::mutex handlerLock;
    const ControlMessageReader driverMessages{ControlMessageReader::Sender::Driver};
    bool stopping = false;
    uint16_t testSeconds = 0;
    int generatorSlot = -1;
    // Each driver's delivery reports, counted from its own address; their
    // sender, running while hosting.
    DriverReports reports;
    ReportSender reportSender;

    // Guards the check-and-report of meter periods against the end of
    // hosting, so that no rate is reported after HostingStopped.
    std::mutex reportLock;
    bool showReports = false;

    // The peers' addresses as they connected, to name them when they leave.
    mutable std::mutex driversLock;
    std::array<std::string, kSlotCount> driverAddresses;
    // The connected drivers' addresses (network byte order, 0 for a free
    // slot): whom latency probes are answered for.
    std::array<uint32_t, kSlotCount> driverSources{};
    int connectedDrivers = 0;

    std::atomic<HostingState> state{HostingState::Off};
    std::jthread stopper;
};

// The one service of the process; set by its constructor, cleared by its
// destructor.
extern NodeService* theNodeService;
