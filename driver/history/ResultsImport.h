// Public within the driver. A results file (the XML of Save Test) taken into
// the history: File > Import to History. Loading a file only shows it; an
// import stores it, once, however often the same series is imported.
#pragma once

#include <optional>
#include <string>

#include "HistoryStore.h"
#include "ResultsFile.h"
#include "SeriesRecord.h"

// The record a results file gives: its seven records as read, the start time
// the file's last change (a results file holds no date), the test length its
// longest sample list, the tests those with samples; node and client are
// unknown. Its fingerprint is that of the results alone, so that the same
// series imported again, from this file or a copy, is the same to the store. Nothing, with a text
// for the user in *error, when the file cannot be read.
std::optional<SeriesRecord> RecordFromResultsFile(XmlResultsReader& reader, const std::string& path,
                                                  std::string* error);

// Reads the file and adds it to the store; AddOutcome::Failed, with *error,
// when either cannot be done.
HistoryStore::AddOutcome ImportResultsFile(HistoryStore& store, XmlResultsReader& reader,
                                           const std::string& path, std::string* error);
