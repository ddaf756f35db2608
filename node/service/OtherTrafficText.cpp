#include "OtherTrafficText.h"

std::string RateFigureText(int kilobytes) {
    return kilobytes >= 0 ? std::to_string(kilobytes) : std::string("?");
}

std::string OtherTrafficLine(int downloadKB, int uploadKB) {
    if (downloadKB == 0 && uploadKB == 0)
        return {};
    return "Other traffic (KB/s): " + RateFigureText(downloadKB) + " down, " +
           RateFigureText(uploadKB) + " up";
}

std::string OtherTrafficColumn(int downloadKB, int uploadKB) {
    return ", other traffic " + RateFigureText(downloadKB) + " down " + RateFigureText(uploadKB) +
           " up KB/s";
}
