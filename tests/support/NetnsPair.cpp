#include "NetnsPair.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <sstream>

namespace testsupport {

bool IsRoot() {
    return geteuid() == 0;
}

bool CanUseNamespaces(std::string* why) {
    if (!IsRoot()) {
        if (why)
            *why = "not running as root (capture and network namespaces need it)";
        return false;
    }
    if (RunCommand("command -v ip >/dev/null 2>&1") != 0) {
        if (why)
            *why = "the ip command (iproute2) is missing";
        return false;
    }
    return true;
}

int RunCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return -1;
    std::array<char, 512> chunk;
    std::string text;
    while (fgets(chunk.data(), chunk.size(), pipe))
        text += chunk.data();
    const int status = pclose(pipe);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
const std::string kPrefix = "vth";

std::string Suffix() {
    static int serial = 0;
    return std::to_string(getpid()) + "x" + std::to_string(serial++);
}
}  // namespace

void NetnsPair::RemoveStalePairs() {
    std::string list;
    RunCommand("ip netns list", &list);
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string name = line.substr(0, line.find(' '));
        if (name.rfind(kPrefix, 0) != 0)
            continue;
        const pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + kPrefix.size()));
        if (owner > 0 && owner != getpid() && kill(owner, 0) != 0) {
            RunCommand("ip netns del " + name);
        }
    }
}

NetnsPair::NetnsPair() {
    if (!CanUseNamespaces(&error))
        return;
    RemoveStalePairs();
    const std::string suffix = Suffix();
    nodeNs = kPrefix + suffix + "n";
    driverNs = kPrefix + suffix + "d";
    nodeIf = "vn" + suffix;
    driverIf = "vd" + suffix;
    const std::string steps[] = {
        "ip netns add " + nodeNs,
        "ip netns add " + driverNs,
        "ip link add " + nodeIf + " netns " + nodeNs + " type veth peer name " + driverIf +
            " netns " + driverNs,
        "ip -n " + nodeNs + " link set lo up",
        "ip -n " + driverNs + " link set lo up",
        "ip -n " + nodeNs + " addr add " + kNodeAddress + "/24 dev " + nodeIf,
        "ip -n " + driverNs + " addr add " + kDriverAddress + "/24 dev " + driverIf,
        "ip -n " + nodeNs + " link set " + nodeIf + " up",
        "ip -n " + driverNs + " link set " + driverIf + " up",
    };
    for (const std::string& step : steps) {
        std::string output;
        if (RunCommand(step, &output) != 0) {
            error = step + ": " + output;
            return;
        }
    }
    ok = true;
}

NetnsPair::~NetnsPair() {
    // Deleting a namespace destroys the veth end inside it, and with it the pair.
    if (!nodeNs.empty())
        RunCommand("ip netns del " + nodeNs);
    if (!driverNs.empty())
        RunCommand("ip netns del " + driverNs);
}

bool NetnsPair::Shape(const std::string& rate) {
    for (const auto& [ns, dev] : {std::pair{nodeNs, nodeIf}, std::pair{driverNs, driverIf}}) {
        const std::string command = "ip netns exec " + ns + " tc qdisc replace dev " + dev +
                                    " root tbf rate " + rate + " burst 256kb latency 50ms";
        if (RunCommand(command) != 0)
            return false;
    }
    return true;
}

LinkCounters NetnsPair::Counters(bool nodeSide) const {
    const std::string& ns = nodeSide ? nodeNs : driverNs;
    const std::string& dev = nodeSide ? nodeIf : driverIf;
    std::string text;
    Exec(ns,
         "cd /sys/class/net/" + dev + "/statistics && cat rx_bytes rx_packets tx_bytes tx_packets",
         &text);
    LinkCounters counters;
    std::istringstream in(text);
    in >> counters.rxBytes >> counters.rxPackets >> counters.txBytes >> counters.txPackets;
    return counters;
}

int NetnsPair::Exec(const std::string& ns, const std::string& command, std::string* output) const {
    return RunCommand("ip netns exec " + ns + " sh -c '" + command + "'", output);
}

EnterNamespace::EnterNamespace(const std::string& ns) {
    originalFd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (originalFd >= 0 && target >= 0)
        entered = setns(target, CLONE_NEWNET) == 0;
    if (target >= 0)
        close(target);
}

EnterNamespace::~EnterNamespace() {
    if (entered)
        setns(originalFd, CLONE_NEWNET);
    if (originalFd >= 0)
        close(originalFd);
}

}  // namespace testsupport

void NetnsPairTest::SetUp() {
    SKIP_UNLESS_ROOT();
    pair = std::make_unique<testsupport::NetnsPair>();
    ASSERT_TRUE(pair->Ok()) << pair->Error();
}
