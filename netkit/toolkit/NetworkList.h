// Internal to netkit/toolkit: the comma-separated list that Ipv4Network and
// IpNetwork read, with the same rules and messages for both families.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reads `text` as entries separated by commas, each read by `parse`
// (std::optional<Network>(std::string_view, std::string*)); an empty list
// or entry is refused, and so is the whole list when one entry is.
template <typename Network, typename Parse>
std::optional<std::vector<Network>> ParseNetworkList(std::string_view text, std::string* error,
                                                     Parse parse) {
    const auto refuse = [error](const char* reason) {
        if (error != nullptr)
            *error = reason;
        return std::nullopt;
    };
    if (text.empty())
        return refuse("no network given");
    std::vector<Network> networks;
    for (;;) {
        const size_t comma = text.find(',');
        const std::string_view entry = text.substr(0, comma);
        if (entry.empty())
            return refuse("an empty entry in the list of networks");
        const std::optional<Network> network = parse(entry, error);
        if (!network)
            return std::nullopt;
        networks.push_back(*network);
        if (comma == std::string_view::npos)
            return networks;
        text.remove_prefix(comma + 1);
    }
}
