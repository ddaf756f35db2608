// Public within the driver. One plain line of what a failed start means for
// the user, told below the endpoint's own caption and error text.
#pragma once

#include <string>

// `caption` and `text` as the series engine reports them (for example
// "CClient::Error" and "WSAECONNREFUSED\nConnection refused"). Never empty.
std::string StartFailureNote(const std::string& caption, const std::string& text);
