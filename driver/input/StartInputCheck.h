// Public within the driver. What Start checks of the typed input before a
// series begins: the Node IP, the Client IP, the Node Port and the time
// length per test. Each problem is told in one message that names the
// field, what was typed and what the field needs. No widget and no socket:
// the look-up of host names and of this machine's addresses is handed in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct StartInputProblem {
    enum class Field { NodeIp, ClientIp, NodePort, TestLength };

    Field field;
    std::string message;
};

class StartInputCheck {
  public:
    // The IPv4 address a host name stands for, "" when it cannot be found.
    using Resolver = std::function<std::string(const std::string& name)>;
    // This machine's IPv4 addresses in dotted form, for the message.
    using LocalAddresses = std::function<std::vector<std::string>()>;
    // Whether this machine owns a dotted address (every address of a local
    // route, 127.0.0.2 too); without one, the addresses listed are.
    using OwnsAddress = std::function<bool(const std::string& address)>;

    StartInputCheck(Resolver resolve, LocalAddresses localAddresses,
                    OwnsAddress ownsAddress = nullptr);

    // The first problem of the three Net page fields, in the page's order
    // (port, node, client); nothing when all three are usable.
    std::optional<StartInputProblem> CheckNetPage(const std::string& portText,
                                                  const std::string& nodeText,
                                                  const std::string& clientText) const;

    std::optional<StartInputProblem> CheckNode(const std::string& text) const;
    std::optional<StartInputProblem> CheckClient(const std::string& text) const;
    static std::optional<StartInputProblem> CheckPort(const std::string& text);
    // The Tests page's Seconds text, read as the engine reads it (its
    // leading number): from 1 on; the edit holds at most three digits.
    static std::optional<StartInputProblem> CheckSeconds(const std::string& text);

    // A host name as names go on the network: dot-separated labels of
    // letters, digits and hyphens, none starting or ending with a hyphen.
    static bool IsHostNameText(const std::string& text);

  private:
    Resolver resolve;
    LocalAddresses localAddresses;
    OwnsAddress ownsAddress;
};
