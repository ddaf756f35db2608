// Public within the driver. The command line of Velthar: no arguments open
// the window; otherwise one series runs without a window (HeadlessDriver).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ProjectVersion.h"

constexpr const char* kVeltharVersion = NETKIT_VERSION;

// What one headless series is asked to do.
struct HeadlessOptions {
    std::string node;    // --node HOST (dotted address or host name)
    std::string client;  // --client ADDRESS (local dotted address)
    uint16_t port = 20000;
    uint16_t seconds = 30;
    std::vector<int> tests{1, 2, 3, 4, 5, 6};  // ascending, no repeats
    std::string savePath;                      // --save FILE.xml
    std::string jsonPath;                      // --json FILE, "-" for stdout
    std::string pngFolder;                     // --png DIR
    std::string metricsPath;                   // --metrics FILE.prom

    bool operator==(const HeadlessOptions&) const = default;
};

class CommandLine {
  public:
    enum class Action { Window, Help, Version, Run, Error };

    // `arguments` without the program name.
    static CommandLine Parse(const std::vector<std::string>& arguments);
    static std::string Usage();

    Action action = Action::Window;
    HeadlessOptions options;
    std::string error;  // for Action::Error: what is wrong, in one line
};
