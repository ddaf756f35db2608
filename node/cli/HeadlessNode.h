// Public. Morquin without a window: hosts through a NodeService and tells
// what happens in lines of text, until SIGINT, SIGTERM or SIGHUP stops it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "NodeServiceObserver.h"
#include "RefusalLines.h"
#include "toolkit/IpNetwork.h"
#include "toolkit/Ipv4Network.h"
#include "toolkit/LineWriter.h"
#include "toolkit/UiMailbox.h"

class NodeService;

class HeadlessNode : private NodeServiceObserver {
  public:
    // Progress lines go to `out`, failures to `err`, each through a
    // LineWriter: the service's threads never wait for a reader.
    HeadlessNode(std::FILE* out, std::FILE* err);
    ~HeadlessNode() override;
    HeadlessNode(const HeadlessNode&) = delete;
    HeadlessNode& operator=(const HeadlessNode&) = delete;

    // Before Run: serve drivers only from these networks (empty: anyone).
    void AllowOnly(std::vector<IpNetwork> networks) { allowed = std::move(networks); }
    void AllowOnly(const std::vector<Ipv4Network>& networks);

    // Hosts on address:port and serves until SIGINT, SIGTERM or SIGHUP, on the
    // thread of the running QCoreApplication. Returns the exit status: 0
    // after a stop by signal, 1 when hosting could not start.
    int Run(const std::string& address, uint16_t port);

  private:
    void HostingStarted(const std::string& address, uint16_t port,
                        const std::string& captureInterface) override;
    void HostingFailed(const std::string& title, const std::string& text) override;
    void ClientCountChanged(int clients) override;
    void RatesReset() override;
    void OtherTrafficMeasured(int downloadKB, int uploadKB) override;
    void RatesMeasured(int downloadKB, int uploadKB, int connected) override;
    void DriverConnected(int slot, const std::string& address) override;
    void DriverLeft(int slot, const std::string& address) override;
    void DriverRefused(const std::string& address) override;
    void HostingStopped() override;

    // Callable from any thread; never waits for the reader.
    void Print(LineWriter& writer, const std::string& line,
               LineWriter::WhenFull whenFull = LineWriter::WhenFull::LeaveOut);

    std::vector<IpNetwork> allowed;
    // Refused connections' lines, at most one a second.
    RefusalLines refusals;
    // The period's other traffic, from the meter's thread, which reports
    // the period's rates right after it.
    int otherDownloadKB = 0;
    int otherUploadKB = 0;
    // Before the service, whose threads print until it is gone.
    LineWriter out;
    LineWriter err;
    // The end of a stop reaches the event loop's thread through it.
    UiMailbox mailbox;
    std::unique_ptr<NodeService> service;
};
