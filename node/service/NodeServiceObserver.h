// Public. What a NodeService tells its front-end (window or command line).
#pragma once

#include <cstdint>
#include <string>

// Every call but HostingStarted and HostingFailed comes from one of the
// service's worker threads, possibly from several at once; none may wait for
// the front-end's own thread, which may at that moment be waiting for those
// very workers. A front-end with widgets hands its texts over to its thread.
class NodeServiceObserver {
  public:
    virtual ~NodeServiceObserver() = default;

    // Host() succeeded; on the thread that called it.
    virtual void HostingStarted(const std::string& address, uint16_t port,
                                const std::string& captureInterface) = 0;
    // Host() failed; on the thread that called it. title is the failed
    // endpoint's error caption ("CServer::Error"), text its two-line error.
    virtual void HostingFailed(const std::string& title, const std::string& text) = 0;
    // A driver's LengthMessage or StopMessage: the count of connected drivers
    // right after the reaction, followed by RatesReset.
    virtual void ClientCountChanged(int clients) = 0;
    virtual void RatesReset() = 0;
    // The data bytes of one meter period in whole KB (1000 bytes); -1 for a
    // value too large to show. connected: drivers connected at that moment.
    virtual void RatesMeasured(int downloadKB, int uploadKB, int connected) = 0;
    // The same period's other traffic (neither to nor from a connected
    // driver) in whole KB by the direction it took; -1 for a value too large
    // to show. Comes right before that period's RatesMeasured, on the same
    // thread.
    virtual void OtherTrafficMeasured(int /*downloadKB*/, int /*uploadKB*/) {}
    virtual void DriverConnected(int slot, const std::string& address) = 0;
    virtual void DriverLeft(int slot, const std::string& address) = 0;
    // A connection from outside the allowed networks was closed unserved.
    // Only a service given networks to allow refuses anyone.
    virtual void DriverRefused(const std::string& /*address*/) {}
    // A Stop() has ended: every endpoint is stopped and IsHosting() is false.
    virtual void HostingStopped() = 0;
};
