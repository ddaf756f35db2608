// Public within the driver's engine. The endpoints of one series engine:
// the stream client to the node, the datagram endpoint, the capture, the
// meter and its filter, and the generator on the two sockets; the order in
// which they start and stop. Run from the caller's thread; each endpoint's
// own thread calls back through the callable it was given.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SeriesObserver.h"
#include "measure/CPacket.h"
#include "measure/TrafficFilter.h"
#include "measure/TrafficMeter.h"
#include "toolkit/CClient.h"
#include "toolkit/CClientUDP.h"
#include "toolkit/IpAddress.h"

class LoadGenerator;

class SeriesEndpoints {
  public:
    // What each endpoint calls, on its own thread.
    struct Callbacks {
        StreamReceiveCallback onNodeMessage;
        StreamEndCallback onNodeConnectionEnded;
        DatagramReceiveCallback onDriverDatagram;
        CaptureCallback onDriverCapture;
        MeterCallback onDriverMeterReport;
    };

    explicit SeriesEndpoints(Callbacks callbacks);
    // Stops every thread (StopThreads), then releases the generator first:
    // its thread sends through the two sockets.
    ~SeriesEndpoints();
    SeriesEndpoints(const SeriesEndpoints&) = delete;
    SeriesEndpoints& operator=(const SeriesEndpoints&) = delete;

    // The node's addresses to try, in order: an address as given, or a
    // host name's addresses of `family` (none: either) and of the family of
    // `local`, from which the connection leaves, in the resolver's order.
    // One empty text for a name with none: the connection then fails as
    // for any address it cannot reach.
    static std::vector<std::string> NodeAddresses(const std::string& node,
                                                  std::optional<IpAddress::Family> family,
                                                  const std::string& local);
    // The capture (of the traffic with `nodeAddress`) and the datagram
    // endpoint on `local`. False when one could not start: the observer was
    // told why before what had started was stopped again.
    bool StartSockets(const std::string& local, const std::string& nodeAddress, uint16_t port,
                      SeriesObserver& observer);
    // After StartSockets, when the stream client could not connect: tells the
    // observer why, then stops the sockets.
    void FailStreamStart(SeriesObserver& observer);
    // After StartSockets: stops the sockets again, telling nobody.
    void StopSockets();
    // The meter on the traffic of `local`.
    void StartMeter(const std::string& local, unsigned periodMs);
    // Every thread that calls back into the engine, ended while all
    // endpoints still exist: a report or a message under way finishes
    // against them. The generator is to be stopped first, under its lock.
    void StopThreads();

    CClient& StreamClient() { return *streamClient; }
    const CClient& StreamClient() const { return *streamClient; }
    CClientUDP& DatagramEndpoint() { return *datagramEndpoint; }
    const CClientUDP& DatagramEndpoint() const { return *datagramEndpoint; }
    CPacket& Capture() { return *capture; }
    const CPacket& Capture() const { return *capture; }
    TrafficMeter& Meter() { return *meter; }
    const TrafficMeter& Meter() const { return *meter; }
    LoadGenerator& Generator() { return *generator; }
    const LoadGenerator& Generator() const { return *generator; }

  private:
    // Members follow the order in which they are made.
    std::unique_ptr<CClient> streamClient;
    std::unique_ptr<CClientUDP> datagramEndpoint;
    std::unique_ptr<CPacket> capture;
    std::unique_ptr<TrafficMeter> meter;
    std::unique_ptr<LoadGenerator> generator;
    std::vector<TrafficFilter> trafficFilters;
};
