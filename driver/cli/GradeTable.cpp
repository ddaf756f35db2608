#include "GradeTable.h"

#include <cmath>
#include <iomanip>
#include <optional>
#include <sstream>

#include "BufferbloatGrade.h"
#include "protocol/TestProtocol.h"

namespace {

// The added delay with its sign and one decimal, "-" for none.
void AppendGrade(std::ostringstream& text, const std::optional<BufferbloatGrade>& grade) {
    if (grade) {
        std::ostringstream added;
        added << std::showpos << std::fixed << std::setprecision(1) << grade->AddedMs();
        text << std::setw(12) << added.str() << " ms  " << grade->Name();
    } else {
        text << std::setw(12) << "-"
             << "     -";
    }
}

}  // namespace

std::string GradeTable(const std::vector<int>& tests, const TestResults& results,
                       SecondFigure idleMedianMs) {
    std::ostringstream table;
    if (!idleMedianMs || !std::isfinite(*idleMedianMs)) {
        table << "\nbufferbloat grade: - (no idle latency)";
        return table.str();
    }
    table << "\n"
          << std::left << std::setw(34) << "bufferbloat grade" << std::right << std::setw(15)
          << "added latency"
          << "  grade   (loaded median less idle " << std::fixed << std::setprecision(1)
          << *idleMedianMs << " ms)";
    for (int test : tests) {
        if (test < kFirstTestId || test > kLastTestId)
            continue;
        table << "\n"
              << std::left << std::setw(6) << test << std::setw(28) << results[test].name
              << std::right;
        AppendGrade(table, BufferbloatGrade::OfTest(results[test].latency, idleMedianMs));
    }
    table << "\n" << std::left << std::setw(34) << "series (worst test)" << std::right;
    AppendGrade(table, BufferbloatGrade::OfSeries(results, idleMedianMs));
    return table.str();
}
