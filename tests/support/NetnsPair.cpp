#include "NetnsPair.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <vector>

#include "NetnsCommands.h"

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
}  // namespace

NetnsPair::NetnsPair() {
    if (!CanUseNamespaces(&error))
        return;
    RemoveStaleNamespaces(kPrefix);
    const std::string suffix = NamespaceSuffix();
    nodeNs = kPrefix + suffix + "n";
    driverNs = kPrefix + suffix + "d";
    nodeIf = "vn" + suffix;
    driverIf = "vd" + suffix;
    const std::vector<std::string> steps = {
        AddNamespaceStep(nodeNs),
        AddNamespaceStep(driverNs),
        "ip link add " + nodeIf + " netns " + nodeNs + " type veth peer name " + driverIf +
            " netns " + driverNs,
        "ip -n " + nodeNs + " link set lo up",
        "ip -n " + driverNs + " link set lo up",
        "ip -n " + nodeNs + " addr add " + kNodeAddress + "/24 dev " + nodeIf,
        "ip -n " + driverNs + " addr add " + kDriverAddress + "/24 dev " + driverIf,
        "ip -n " + nodeNs + " addr add " + kNodeAddress6 + "/64 dev " + nodeIf + " nodad",
        "ip -n " + driverNs + " addr add " + kDriverAddress6 + "/64 dev " + driverIf + " nodad",
        "ip -n " + nodeNs + " link set " + nodeIf + " up",
        "ip -n " + driverNs + " link set " + driverIf + " up",
        // A veth passes a datagram that its sender left unsplit (TSO, GSO)
        // on whole, and its counters take it once, with one link header,
        // where a wire carries it as segments with a header each. The
        // tests hold the programs' figures against these counters, so the
        // pair carries plain segments, as a wire does.
        "ip netns exec " + nodeNs + " ethtool -K " + nodeIf + " tso off gso off gro off",
        "ip netns exec " + driverNs + " ethtool -K " + driverIf + " tso off gso off gro off",
    };
    ok = RunSteps(steps, &error) &&
         WaitUntilLinksUp({{nodeNs, nodeIf}, {driverNs, driverIf}}, &error);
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
    return nodeSide ? InterfaceCounters(nodeNs, nodeIf) : InterfaceCounters(driverNs, driverIf);
}

int NetnsPair::Exec(const std::string& ns, const std::string& command, std::string* output) const {
    return ExecInNamespace(ns, command, output);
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
