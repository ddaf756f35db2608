// Public within the driver. The results file: XML written as exact bytes,
// read back with the Xerces-C DOM parser.
#pragma once

#include <memory>
#include <string>

#include "TestResult.h"

// Writes `count` records. The file is written beside the target and moved
// over it only when complete, so a failed save leaves an existing file as
// it was. False, with a text for the user in *error, when it cannot be
// written.
bool WriteResultsFile(int count, const std::string& path, const TestResults& results,
                      std::string* error);

// The file's exact bytes, as WriteResultsFile writes them. Names are written
// so that loading gives them back unchanged: a carriage return as "&#13;".
// A name holding a control character that XML 1.0 cannot hold at all (one
// loaded from an XML 1.1 file) makes the file XML 1.1, declared so, with
// those characters, the C1 controls and U+2028 as character references;
// every other file is XML 1.0 as before. A record with latency figures
// carries them in a <latency> element after <max>; one without has none.
std::string FormatResultsFile(int count, const TestResults& results);

// Owns the XML platform (initialised in the constructor, terminated in the
// destructor) and one parser that fetches nothing from outside and bounds
// entity expansion.
class XmlResultsReader {
  public:
    XmlResultsReader();
    ~XmlResultsReader();
    XmlResultsReader(const XmlResultsReader&) = delete;
    XmlResultsReader& operator=(const XmlResultsReader&) = delete;

    // Fills `results` (already reset by the caller) from the file. False,
    // with a text for the user in *error, when the file cannot be opened, is
    // not well-formed, nests its elements more than 64 deep or holds a
    // latency list with anything but figures; `results` then keeps what the
    // caller reset it to.
    bool Read(const std::string& path, TestResults& results, std::string* error);

  private:
    struct Parser;
    bool initialized = false;  // the XML platform started and is to be terminated
    std::unique_ptr<Parser> parser;
};
