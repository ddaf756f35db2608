#include "OtherTrafficColumn.h"

#include <iomanip>
#include <sstream>

namespace {

// As wide as the rates' columns, so that the figures line up under them.
constexpr int kFigureWidth = 8;

void AppendFigure(std::ostringstream& text, std::optional<int> figure) {
    text << std::setw(kFigureWidth);
    if (figure)
        text << *figure;
    else
        text << "-";
    text << " KB/s";
}

}  // namespace

void OtherTrafficColumn::Note(int test, int download, int upload) {
    std::lock_guard guard(lock);
    newest = Figures{test, download, upload};
}

std::string OtherTrafficColumn::Take(int test) {
    std::optional<Figures> figures;
    {
        std::lock_guard guard(lock);
        if (newest && newest->test == test)
            figures.swap(newest);
    }
    if (!figures)
        return Format(std::nullopt, std::nullopt);
    return Format(figures->download, figures->upload);
}

std::string OtherTrafficColumn::Format(std::optional<int> download, std::optional<int> upload) {
    std::ostringstream text;
    text << "  other traffic down ";
    AppendFigure(text, download);
    text << "  up ";
    AppendFigure(text, upload);
    return text.str();
}
