// Public within the driver. Turns the series that the engine ran into a
// SeriesRecord and stores it, for both front-ends: the window and the
// command line call the same three steps and build no record themselves.
#pragma once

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
// address, or else the one whose network contains it (127.0.0.2 on lo).
std::string CaptureInterfaceFor(const std::string& address);

// Opens the store at `url` on the calling thread, adds `record` and closes
// it again. False with `error` naming the store and what went wrong.
bool StoreSeries(const SeriesRecord& record, const std::string& url, std::string* error);
