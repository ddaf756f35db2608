#include "MachineAddresses.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "measure/CPacket.h"
#include "toolkit/IpAddress.h"
#include "toolkit/TextNumbers.h"

namespace {

void AddOnce(std::vector<std::string>& addresses, const std::string& text) {
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
        addresses.push_back(text);
}

std::optional<IpAddress> AddressOf(const ifaddrs& entry) {
    if (entry.ifa_addr == nullptr || (entry.ifa_flags & IFF_UP) == 0)
        return std::nullopt;
    const sockaddr* address = entry.ifa_addr;
    if (address->sa_family == AF_INET)
        return IpAddress::FromSockaddr(address, sizeof(sockaddr_in));
    if (address->sa_family != AF_INET6)
        return std::nullopt;
    std::optional<IpAddress> found = IpAddress::FromSockaddr(address, sizeof(sockaddr_in6));
    // A link-local address is named with its interface, whatever scope the
    // list gave it.
    if (found && found->IsLinkLocal() && entry.ifa_name != nullptr)
        found = IpAddress::V6(found->Bytes(), entry.ifa_name);
    return found;
}

// The interface a zone names: its index, from its name or its number.
unsigned ZoneIndex(const std::string& zone) {
    if (zone.empty())
        return 0;
    if (const unsigned index = ::if_nametoindex(zone.c_str()); index != 0)
        return index;
    return ReadOptionNumber(zone, 1, UINT32_MAX).value_or(0);
}

bool SameAddress(const IpAddress& a, const IpAddress& b) {
    if (a.GetFamily() != b.GetFamily() || a.Bytes() != b.Bytes())
        return false;
    if (a.Zone() == b.Zone())
        return true;
    const unsigned index = ZoneIndex(a.Zone());
    return index != 0 && index == ZoneIndex(b.Zone());
}

}  // namespace

std::vector<std::string> MachineAddressesOf(const ifaddrs* list) {
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (const std::optional<IpAddress> address = AddressOf(*entry))
            AddOnce(address->IsV4() ? ipv4 : ipv6, address->Text());
    }
    ipv4.insert(ipv4.end(), ipv6.begin(), ipv6.end());
    return ipv4;
}

std::vector<std::string> MachineAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    std::vector<std::string> addresses = MachineAddressesOf(list);
    ::freeifaddrs(list);
    return addresses;
}

bool ListsAddress(const std::vector<std::string>& machine, const std::string& address) {
    const std::optional<IpAddress> wanted = IpAddress::Parse(address);
    if (!wanted)
        return false;
    return std::any_of(machine.begin(), machine.end(), [&wanted](const std::string& text) {
        const std::optional<IpAddress> own = IpAddress::Parse(text);
        return own && SameAddress(*own, *wanted);
    });
}

bool OwnsClientAddress(const std::string& address) {
    if (CPacket::IsLocalAddress(address))
        return true;
    const std::optional<IpAddress> parsed = IpAddress::Parse(address);
    return parsed && !parsed->IsV4() && ListsAddress(MachineAddresses(), address);
}

std::vector<std::string> ClientAddressChoices(const std::vector<std::string>& ipv4,
                                              const std::vector<std::string>& machine) {
    std::vector<std::string> ipv6;
    for (const std::string& text : machine) {
        if (text.find(':') != std::string::npos && text != "::1")
            ipv6.push_back(text);
    }
    std::sort(ipv6.begin(), ipv6.end());
    const bool loopbackOnly =
        ipv6.empty() && std::all_of(ipv4.begin(), ipv4.end(), [](const std::string& text) {
            return text.rfind("127.", 0) == 0;
        });
    if (loopbackOnly && std::find(machine.begin(), machine.end(), "::1") != machine.end())
        ipv6.push_back("::1");
    std::vector<std::string> choices = ipv4;
    choices.insert(choices.end(), ipv6.begin(), ipv6.end());
    return choices;
}
