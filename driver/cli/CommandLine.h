// Public within the driver. The command line of Velthar: no arguments open
// the window; otherwise one series runs without a window (HeadlessDriver).
#pragma once

#include <QDateTime>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ProjectVersion.h"
#include "toolkit/IpAddress.h"

constexpr const char* kVeltharVersion = NETKIT_VERSION;

// What one headless series is asked to do.
struct HeadlessOptions {
    // --node HOST: an IPv4 address as typed, an IPv6 address in RFC 5952's
    // form (fe80::1%eth0 with its zone), or a host name; a port typed with
    // the address ([2001:db8::1]:20000) is in `port`.
    std::string node;
    std::string client;     // --client ADDRESS: local address, as `node` writes one
    uint16_t port = 20000;  // --port N, or the port of --node
    // -4 or -6: the family a host name is resolved in; none: either.
    std::optional<IpAddress::Family> family;
    uint16_t seconds = 30;
    std::vector<int> tests{1, 2, 3, 4, 5, 6};  // ascending, no repeats
    std::string savePath;                      // --save FILE.xml
    std::string jsonPath;                      // --json FILE, "-" for stdout
    std::string pngFolder;                     // --png DIR
    std::string metricsPath;                   // --metrics FILE.prom
    bool storeHistory = true;                  // false with --no-history
    std::string historyDb;                     // --history-db URL; "" for the default

    bool operator==(const HeadlessOptions&) const = default;
};

// What `--history` is asked to do with the stored series.
struct HistoryOptions {
    enum class Command { List, Show, Delete };

    Command command = Command::List;
    std::string id;         // show, delete: the series' id
    std::string node;       // list: --node HOST
    QDateTime since;        // list: --since DATE; invalid for none
    QDateTime until;        // list: --until DATE; invalid for none
    bool listJson = false;  // list: --json
    std::string jsonPath;   // show: --json FILE, "-" for stdout
    std::string savePath;   // show: --save FILE.xml
    std::string pngFolder;  // show: --png DIR
    std::string historyDb;  // --history-db URL; "" for the default

    bool operator==(const HistoryOptions&) const = default;
};

class CommandLine {
  public:
    enum class Action { Window, Help, Version, Run, Error, History };

    // `arguments` without the program name.
    static CommandLine Parse(const std::vector<std::string>& arguments);
    static std::string Usage();
    // "2026-03-01" (that day's start, or with `endOfDay` its last second)
    // or "2026-03-01T10:00[:00][Z|+02:00]"; local time unless the text gives
    // a zone. Invalid for any other text.
    static QDateTime ReadDate(const std::string& text, bool endOfDay);

    Action action = Action::Window;
    HeadlessOptions options;
    HistoryOptions history;  // for Action::History
    std::string error;       // for Action::Error: what is wrong, in one line
};
