// Public within the driver. What Start checks of the typed input before a
// series begins: the Node IP, the Client IP, the Node Port and the time
// length per test. Each problem is told in one message that names the
// field, what was typed and what the field needs. Both address fields take
// IPv4 and IPv6 addresses (TypedAddress), of the same family; a host name is
// looked up in the Client IP's family, or in the one the user chose. No
// widget and no socket: the look-up of host names and of this machine's
// addresses is handed in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/IpAddress.h"

struct StartInputProblem {
    enum class Field { NodeIp, ClientIp, NodePort, TestLength };

    Field field;
    std::string message;
};

class StartInputCheck {
  public:
    using Family = IpAddress::Family;
    // An address a host name stands for (of either family), "" when it
    // cannot be found. Where the name is looked up in one family, an
    // address of the other counts as none.
    using Resolver = std::function<std::string(const std::string& name)>;
    // The same, asked for an address of `family` (none: either).
    using FamilyResolver =
        std::function<std::string(const std::string& name, std::optional<Family> family)>;
    // This machine's addresses as MachineAddresses gives them, for the
    // message.
    using LocalAddresses = std::function<std::vector<std::string>()>;
    // Whether this machine owns an address, in TypedAddress' form (every
    // address of a local route, 127.0.0.2 too); without one, the addresses
    // listed are.
    using OwnsAddress = std::function<bool(const std::string& address)>;

    StartInputCheck(Resolver resolve, LocalAddresses localAddresses,
                    OwnsAddress ownsAddress = nullptr);
    StartInputCheck(FamilyResolver resolve, LocalAddresses localAddresses,
                    OwnsAddress ownsAddress = nullptr);

    // The first problem of the three Net page fields, in the page's order
    // (port, node, client), then whether the two addresses go together;
    // nothing when all three are usable. A host name is looked up in
    // `hostNameFamily` when the user chose one, else in the Client IP's.
    std::optional<StartInputProblem> CheckNetPage(const std::string& portText,
                                                  const std::string& nodeText,
                                                  const std::string& clientText) const;
    std::optional<StartInputProblem> CheckNetPage(const std::string& portText,
                                                  const std::string& nodeText,
                                                  const std::string& clientText,
                                                  std::optional<Family> hostNameFamily) const;

    // A host name is looked up in `family` (none: either).
    std::optional<StartInputProblem> CheckNode(const std::string& text) const;
    std::optional<StartInputProblem> CheckNode(const std::string& text,
                                               std::optional<Family> family) const;
    std::optional<StartInputProblem> CheckClient(const std::string& text) const;

    // The texts the engine is given for fields that passed the check: an
    // IPv6 address in RFC 5952's form, anything else as typed.
    static std::string NodeText(const std::string& typed);
    static std::string ClientText(const std::string& typed);
    static std::optional<StartInputProblem> CheckPort(const std::string& text);
    // The Tests page's Seconds text, read as the engine reads it (its
    // leading number): from 1 on; the edit holds at most three digits.
    static std::optional<StartInputProblem> CheckSeconds(const std::string& text);

    // A host name as names go on the network: dot-separated labels of
    // letters, digits and hyphens, none starting or ending with a hyphen.
    static bool IsHostNameText(const std::string& text);

  private:
    // Whether the two addresses' families go together, with the family
    // chosen for host names.
    std::optional<StartInputProblem> CheckFamilies(const std::string& nodeText,
                                                   const std::string& clientText,
                                                   std::optional<Family> hostNameFamily) const;

    FamilyResolver resolve;
    LocalAddresses localAddresses;
    OwnsAddress ownsAddress;
};
