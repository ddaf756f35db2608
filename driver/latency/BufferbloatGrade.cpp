#include "BufferbloatGrade.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "protocol/TestProtocol.h"

namespace {

// The upper bound (exclusive) of each letter's added delay, in ms.
struct Band {
    double belowMs;
    BufferbloatGrade::Letter letter;
};
constexpr Band kBands[] = {
    {5.0, BufferbloatGrade::Letter::APlus}, {30.0, BufferbloatGrade::Letter::A},
    {60.0, BufferbloatGrade::Letter::B},    {200.0, BufferbloatGrade::Letter::C},
    {400.0, BufferbloatGrade::Letter::D},
};

}  // namespace

BufferbloatGrade BufferbloatGrade::ForAddedLatency(double addedMs) {
    for (const Band& band : kBands) {
        if (addedMs < band.belowMs)
            return BufferbloatGrade(band.letter, addedMs);
    }
    return BufferbloatGrade(Letter::F, addedMs);
}

std::optional<double> BufferbloatGrade::LoadedMedianMs(const LatencyRecord& latency) {
    return MedianOfSeconds(latency.medianMs);
}

std::optional<BufferbloatGrade> BufferbloatGrade::OfTest(const LatencyRecord& latency,
                                                         SecondFigure idleMedianMs) {
    if (!idleMedianMs || !std::isfinite(*idleMedianMs))
        return std::nullopt;
    const std::optional<double> loaded = LoadedMedianMs(latency);
    if (!loaded)
        return std::nullopt;
    return ForAddedLatency(*loaded - static_cast<double>(*idleMedianMs));
}

std::optional<BufferbloatGrade> BufferbloatGrade::OfSeries(const TestResults& results,
                                                           SecondFigure idleMedianMs) {
    std::optional<BufferbloatGrade> worst;
    for (int test = kFirstTestId; test <= kLastTestId; ++test) {
        const std::optional<BufferbloatGrade> grade = OfTest(results[test].latency, idleMedianMs);
        if (grade && (!worst || grade->AddedMs() > worst->AddedMs()))
            worst = grade;
    }
    return worst;
}

std::string BufferbloatGrade::Name(Letter letter) {
    switch (letter) {
        case Letter::APlus:
            return "A+";
        case Letter::A:
            return "A";
        case Letter::B:
            return "B";
        case Letter::C:
            return "C";
        case Letter::D:
            return "D";
        case Letter::F:
            break;
    }
    return "F";
}

std::string BufferbloatGrade::NameOf(const std::optional<BufferbloatGrade>& grade) {
    return grade ? grade->Name() : "-";
}
