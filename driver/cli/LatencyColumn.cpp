#include "LatencyColumn.h"

#include <cmath>
#include <iomanip>
#include <sstream>

#include "protocol/TestProtocol.h"

namespace {

// Wide enough for 99999.9 ms, so that the column lines up.
constexpr int kFigureWidth = 7;

void AppendFigure(std::ostringstream& text, SecondFigure figure) {
    if (figure && std::isfinite(*figure))
        text << std::setw(kFigureWidth) << *figure;
    else
        text << std::setw(kFigureWidth) << "-";
    text << " ms";
}

}  // namespace

void LatencyColumn::Note(const LatencySecond& figures) {
    std::lock_guard guard(lock);
    newest = figures;
    idle = figures.idle;
}

std::string LatencyColumn::Take(int test) {
    std::optional<LatencySecond> figures;
    {
        std::lock_guard guard(lock);
        if (newest && newest->test == test)
            figures.swap(newest);
    }
    if (!figures)
        return Format(test, std::nullopt, std::nullopt);
    return Format(test, figures->medianMs, figures->flowRttMs);
}

IdleLatency LatencyColumn::Idle() const {
    std::lock_guard guard(lock);
    return idle;
}

std::string LatencyColumn::Format(int test, SecondFigure medianMs, SecondFigure flowRttMs) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << "  latency ";
    AppendFigure(text, medianMs);
    if (IsStreamTest(test)) {
        text << "  flow rtt ";
        AppendFigure(text, flowRttMs);
    }
    return text.str();
}
