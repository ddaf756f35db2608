// Public. Morquin's command line: the window without arguments, or hosting
// without one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct NodeOptions {
    enum class Mode { Window, Headless, Help, Version, Invalid };
    static constexpr uint16_t kDefaultPort = 20000;
    static constexpr int kUsageExitStatus = 2;

    Mode mode = Mode::Window;
    std::string address;
    uint16_t port = kDefaultPort;
    std::string error;  // what was wrong, for Mode::Invalid

    // arguments: the command line without the program's name.
    static NodeOptions Parse(const std::vector<std::string>& arguments);
    static std::string Usage();
    static std::string Version();
};
