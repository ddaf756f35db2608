#include "LatencyColumn.h"

#include <cmath>
#include <iomanip>
#include <sstream>

#include "BufferbloatGrade.h"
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
    if (figures.test != gradedTest) {
        gradedTest = figures.test;
        gradedSeconds = {};
        grade = "-";
    }
    gradedSeconds.medianMs.push_back(figures.medianMs);
}

std::string LatencyColumn::Take(int test) {
    std::optional<LatencySecond> figures;
    LatencyRecord seconds;
    std::string shownGrade = "-";
    {
        std::lock_guard guard(lock);
        if (newest && newest->test == test) {
            figures.swap(newest);
            seconds = gradedSeconds;  // graded below, outside the lock
        } else if (gradedTest == test) {
            shownGrade = grade;
        }
    }
    if (!figures)
        return Format(test, std::nullopt, std::nullopt, shownGrade);
    shownGrade =
        BufferbloatGrade::NameOf(BufferbloatGrade::OfTest(seconds, figures->idle.medianMs));
    {
        std::lock_guard guard(lock);
        if (gradedTest == test)
            grade = shownGrade;
    }
    return Format(test, figures->medianMs, figures->flowRttMs, shownGrade);
}

IdleLatency LatencyColumn::Idle() const {
    std::lock_guard guard(lock);
    return idle;
}

std::string LatencyColumn::Format(int test, SecondFigure medianMs, SecondFigure flowRttMs,
                                  const std::string& grade) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << "  latency ";
    AppendFigure(text, medianMs);
    if (IsStreamTest(test)) {
        text << "  flow rtt ";
        AppendFigure(text, flowRttMs);
    }
    text << "  grade " << std::left << std::setw(2) << grade;
    return text.str();
}
