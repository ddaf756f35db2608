// Internal to the driver tests. An interface list as getifaddrs gives it,
// made from texts, for the code that reads one: no machine's own interfaces.
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace drivertest {

struct FakeInterface {
    const char* name;
    const char* address;  // IPv4 or IPv6, no zone
    int prefixLength;
    bool up = true;
};

class FakeInterfaceList {
  public:
    explicit FakeInterfaceList(const std::vector<FakeInterface>& interfaces) {
        entries.resize(interfaces.size());
        for (size_t i = 0; i < interfaces.size(); ++i) {
            const FakeInterface& given = interfaces[i];
            ifaddrs& entry = entries[i];
            entry = {};
            names.emplace_back(given.name);
            entry.ifa_name = names.back().data();
            entry.ifa_flags = given.up ? IFF_UP : 0;
            entry.ifa_addr = Address(given.address);
            entry.ifa_netmask = Mask(entry.ifa_addr->sa_family, given.prefixLength);
            entry.ifa_next = i + 1 < interfaces.size() ? &entries[i + 1] : nullptr;
        }
    }
    const ifaddrs* List() const { return entries.empty() ? nullptr : &entries.front(); }

  private:
    sockaddr* Address(const char* text) {
        sockaddr_storage& storage = addresses.emplace_back();
        storage = {};
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
        } else {
            ::inet_pton(AF_INET6, text, &v6->sin6_addr);
            v6->sin6_family = AF_INET6;
        }
        return reinterpret_cast<sockaddr*>(&storage);
    }
    sockaddr* Mask(int family, int prefixLength) {
        sockaddr_storage& storage = addresses.emplace_back();
        storage = {};
        storage.ss_family = static_cast<sa_family_t>(family);
        uint8_t* bytes =
            family == AF_INET
                ? reinterpret_cast<uint8_t*>(&reinterpret_cast<sockaddr_in*>(&storage)->sin_addr)
                : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr.s6_addr;
        for (int bit = 0; bit < prefixLength; ++bit)
            bytes[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        return reinterpret_cast<sockaddr*>(&storage);
    }

    // Deques: what the entries point to stays where it is.
    std::vector<ifaddrs> entries;
    std::deque<std::string> names;
    std::deque<sockaddr_storage> addresses;
};

}  // namespace drivertest
