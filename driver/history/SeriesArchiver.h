// Public within the driver. Turns the series that the engine ran into a
// SeriesRecord and stores it, for both front-ends: the window and the
// command line call the same three steps and build no record themselves.
#pragma once

#include <ifaddrs.h>

#include <mutex>
#include <string>

#include "HistoryStore.h"
#include "SeriesEngine.h"
#include "SeriesRecord.h"

class SeriesArchiver {
  public:
    // At Start, on the thread that starts the series: keeps what was asked
    // for and the start time (now, UTC).
    void SeriesStarted(const SeriesSettings& settings);
    // Once the engine is idle again (after WaitForStop): the whole record.
    SeriesRecord Record(const SeriesEngine& engine, SeriesEnd why) const;

  private:
    mutable std::mutex lock;
    SeriesSettings settings;
    std::string startTime;
};

// The interface that a capture on `address` listens on: the one holding the
// address, or else the one whose network contains it (127.0.0.2 on lo). An
// IPv4 or IPv6 address; a link-local one's zone names the interface (by name
// or number), and only that interface is looked at.
std::string CaptureInterfaceFor(const std::string& address);
// The same among the entries of `list`, as getifaddrs gives them.
std::string CaptureInterfaceAmong(const std::string& address, const ifaddrs* list);

// Opens the store at `url` on the calling thread, adds `record` and closes
// it again. False with `error` naming the store and what went wrong.
bool StoreSeries(const SeriesRecord& record, const std::string& url, std::string* error);
