#include "IpEndpoint.h"

#include "TextNumbers.h"

namespace {

// Where the port's colon is in `text`, or npos: after the closing bracket,
// or the one colon after a text without brackets (IPv4).
size_t PortColon(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        return close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':'
                   ? close + 1
                   : std::string_view::npos;
    }
    const size_t colon = text.find(':');
    return colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos
               ? colon
               : std::string_view::npos;
}

}  // namespace

std::optional<IpEndpoint> IpEndpoint::Parse(std::string_view text, std::string* error) {
    const size_t colon = PortColon(text);
    std::string addressError;
    const std::optional<IpAddress> address = IpAddress::Parse(text.substr(0, colon), &addressError);
    const std::string quoted = "'" + std::string(text) + "'";
    if (!address) {
        if (error != nullptr)
            *error = colon == std::string_view::npos ? addressError
                                                     : addressError + " (in " + quoted + ")";
        return std::nullopt;
    }
    if (colon == std::string_view::npos)
        return IpEndpoint{*address, std::nullopt};
    const std::string_view portText = text.substr(colon + 1);
    if (portText.empty()) {
        if (error != nullptr)
            *error = quoted + " has no port after its colon";
        return std::nullopt;
    }
    const std::optional<uint32_t> port = ReadOptionNumber(portText, 1, 65535);
    if (!port) {
        if (error != nullptr)
            *error = quoted + " has '" + std::string(portText) +
                     "' for a port, which is a number from 1 to 65535";
        return std::nullopt;
    }
    return IpEndpoint{*address, static_cast<uint16_t>(*port)};
}

std::string IpEndpoint::Text() const {
    return port ? address.BracketedText() + ":" + std::to_string(*port) : address.Text();
}
