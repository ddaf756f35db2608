#include "StartFailureNote.h"

namespace {

// The error's name: the first line of an endpoint's error text.
std::string ErrorName(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

std::string ConnectionNote(const std::string& name) {
    if (name == "WSAECONNREFUSED")
        return "Nothing accepts connections at that Node IP and Node Port: start hosting in "
               "Morquin there, or correct the port.";
    if (name == "WSAETIMEDOUT")
        return "The node did not answer in time: check that it is on and that no firewall "
               "between drops its port.";
    if (name == "WSAENETUNREACH" || name == "WSAEHOSTUNREACH" || name == "WSAEHOSTDOWN")
        return "This machine finds no way to the node from the Client IP: check the Node IP "
               "and the network between the two.";
    if (name == "WSAEADDRNOTAVAIL")
        return "The Client IP cannot be used to reach the node: choose another of this "
               "machine's addresses.";
    return "No connection to the node could be made, so no series was started.";
}

}  // namespace

std::string StartFailureNote(const std::string& caption, const std::string& text) {
    if (caption == "CClient::Error")
        return ConnectionNote(ErrorName(text));
    if (caption == "CPacket::Error")
        return "The interface of the Client IP cannot be captured on, so nothing could be "
               "measured: run Velthar as root or with the capture capabilities.";
    if (caption == "CClientUDP::Error") {
        if (ErrorName(text) == "WSAEADDRINUSE")
            return "Another program holds the UDP port on the Client IP (another Velthar?): "
                   "close it and start again.";
        return "No UDP endpoint could be opened on the Client IP, so no series was started.";
    }
    return "No series was started.";
}
