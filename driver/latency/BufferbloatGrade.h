// Public within the driver. How much delay a test's load added to the path,
// graded on the scale of the common web bufferbloat tests: A+ under 5 ms,
// A under 30, B under 60, C under 200, D under 400, F from 400. Only the
// added delay is graded, not the path's own (the idle figure).
#pragma once

#include <optional>
#include <string>

#include "TestResult.h"

class BufferbloatGrade {
  public:
    enum class Letter { APlus, A, B, C, D, F };

    // The grade of `addedMs` of delay (loaded minus idle). A negative figure,
    // a path that got quicker under load, grades A+.
    static BufferbloatGrade ForAddedLatency(double addedMs);
    // A test's grade: its loaded median (LoadedMedianMs) minus the series'
    // idle median. Nothing without an idle figure or without a second with
    // a latency figure.
    static std::optional<BufferbloatGrade> OfTest(const LatencyRecord& latency,
                                                  SecondFigure idleMedianMs);
    // The series' grade: that of its test with the most added delay (the web
    // tests, too, grade the worse of download and upload). Nothing when no
    // test has a grade.
    static std::optional<BufferbloatGrade> OfSeries(const TestResults& results,
                                                    SecondFigure idleMedianMs);
    // The median over the seconds that have one of each second's median
    // round-trip time under load; nothing when no second has one.
    static std::optional<double> LoadedMedianMs(const LatencyRecord& latency);

    // "A+", "A", "B", "C", "D" or "F".
    static std::string Name(Letter letter);
    // The grade's name, or "-" for none.
    static std::string NameOf(const std::optional<BufferbloatGrade>& grade);

    Letter letter() const { return grade; }
    std::string Name() const { return Name(grade); }
    // The added delay the grade was given for, in ms.
    double AddedMs() const { return addedMs; }

  private:
    BufferbloatGrade(Letter letter, double addedMs) : grade(letter), addedMs(addedMs) {}

    Letter grade;
    double addedMs;
};
