// What the namespace fixtures share: running commands inside a namespace,
// reading an interface's kernel counters, and the naming and clean-up of the
// namespaces a test process makes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "NetnsPair.h"

namespace testsupport {

// Unique within this process; starts with the process id so that
// RemoveStaleNamespaces can tell whose namespaces they are.
std::string NamespaceSuffix();
// Deletes namespaces named `prefix` + suffix whose process no longer runs.
void RemoveStaleNamespaces(const std::string& prefix);
// Makes a namespace whose interfaces, once made, take IPv6 addresses at once:
// no duplicate address detection (their link-local addresses too, which
// neighbour discovery sends from) and no router solicitations.
std::string AddNamespaceStep(const std::string& ns);
// Runs each command in turn; on the first failure `error` names it with its
// output and the answer is false.
bool RunSteps(const std::vector<std::string>& steps, std::string* error);
// Waits until each interface (namespace, name) is operationally up, within
// a few seconds. A veth end passes nothing, not even a neighbour
// solicitation, until the kernel has noted its carrier and given it its
// queue, which it may do up to a second after the link was set up.
bool WaitUntilLinksUp(const std::vector<std::pair<std::string, std::string>>& links,
                      std::string* error);
// Runs a shell command inside a namespace ("ip netns exec").
int ExecInNamespace(const std::string& ns, const std::string& command,
                    std::string* output = nullptr);
// Kernel counters of any interface of a namespace.
LinkCounters InterfaceCounters(const std::string& ns, const std::string& dev);

}  // namespace testsupport
