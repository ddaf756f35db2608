// Internal to the tests. A node service observer that ignores everything,
// for tests that drive a NodeService with no front-end; a test overrides
// what it wants to see.
#pragma once

#include <cstdint>
#include <string>

#include "NodeServiceObserver.h"

class QuietNodeObserver : public NodeServiceObserver {
  public:
    void HostingStarted(const std::string&, uint16_t, const std::string&) override {}
    void HostingFailed(const std::string&, const std::string&) override {}
    void ClientCountChanged(int) override {}
    void RatesReset() override {}
    void RatesMeasured(int, int, int) override {}
    void DriverConnected(int, const std::string&) override {}
    void DriverLeft(int, const std::string&) override {}
    void HostingStopped() override {}
};
