#include "NetnsCommands.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace testsupport {

std::string NamespaceSuffix() {
    static int serial = 0;
    return std::to_string(getpid()) + "x" + std::to_string(serial++);
}

void RemoveStaleNamespaces(const std::string& prefix) {
    std::string list;
    RunCommand("ip netns list", &list);
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string name = line.substr(0, line.find(' '));
        if (name.rfind(prefix, 0) != 0)
            continue;
        const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
        if (owner > 0 && owner != getpid() && kill(owner, 0) != 0)
            RunCommand("ip netns del " + name);
    }
}

std::string AddNamespaceStep(const std::string& ns) {
    return "ip netns add " + ns + " && ip netns exec " + ns +
           " sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0"
           " net.ipv6.conf.default.router_solicitations=0";
}

bool RunSteps(const std::vector<std::string>& steps, std::string* error) {
    for (const std::string& step : steps) {
        std::string output;
        if (RunCommand(step, &output) != 0) {
            *error = step + ": " + output;
            return false;
        }
    }
    return true;
}

bool WaitUntilLinksUp(const std::vector<std::pair<std::string, std::string>>& links,
                      std::string* error) {
    constexpr int kTries = 100;
    for (const auto& [ns, dev] : links) {
        std::string state;
        for (int attempt = 0; attempt < kTries; ++attempt) {
            ExecInNamespace(ns, "cat /sys/class/net/" + dev + "/operstate", &state);
            if (state == "up\n")
                break;
            usleep(30000);
        }
        if (state != "up\n") {
            *error = dev + " in " + ns + " did not come up: " + state;
            return false;
        }
    }
    return true;
}

int ExecInNamespace(const std::string& ns, const std::string& command, std::string* output) {
    return RunCommand("ip netns exec " + ns + " sh -c '" + command + "'", output);
}

LinkCounters InterfaceCounters(const std::string& ns, const std::string& dev) {
    std::string text;
    ExecInNamespace(
        ns,
        "cd /sys/class/net/" + dev + "/statistics && cat rx_bytes rx_packets tx_bytes tx_packets",
        &text);
    LinkCounters counters;
    std::istringstream in(text);
    in >> counters.rxBytes >> counters.rxPackets >> counters.txBytes >> counters.txPackets;
    return counters;
}

}  // namespace testsupport
