// Public. Morquin's command line: the window without arguments, or hosting
// without one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/IpNetwork.h"

struct NodeOptions {
    enum class Mode { Window, Headless, Help, Version, Invalid };
    static constexpr uint16_t kDefaultPort = 20000;
    static constexpr int kUsageExitStatus = 2;

    Mode mode = Mode::Window;
    // The --host address: an IPv4 one as typed, an IPv6 one in RFC 5952's
    // text without brackets (with its zone when link-local).
    std::string address;
    uint16_t port = kDefaultPort;
    // Drivers are served only from these (networks of either family);
    // empty: from anywhere.
    std::vector<IpNetwork> allowed;
    std::string error;  // what was wrong, for Mode::Invalid

    // The environment variable that --allow overrides, for a service's
    // environment file.
    static constexpr const char* kAllowVariable = "MORQUIN_ALLOW";

    // arguments: the command line without the program's name.
    // allowVariable: the value of MORQUIN_ALLOW; empty when unset (or set
    // empty), so that a commented-out line and a blank one mean the same.
    static NodeOptions Parse(const std::vector<std::string>& arguments,
                             std::string_view allowVariable = {});
    static std::string Usage();
    static std::string Version();
};
