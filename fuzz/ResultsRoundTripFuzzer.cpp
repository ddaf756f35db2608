// Random records, saved and loaded again, must come back unchanged. Names
// hold any character an XML file can carry, as a loaded file can give them.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ResultsFile.h"

namespace {

using fuzzsupport::Require;

void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The characters of XML 1.1: all of Unicode but NUL, the surrogates and
// U+FFFE, U+FFFF. Small code points come most often, where the markup and
// the controls are.
uint32_t NameCharacter(FuzzedDataProvider& input) {
    uint32_t c = input.ConsumeBool() ? input.ConsumeIntegralInRange<uint32_t>(1, 0xFF)
                                     : input.ConsumeIntegralInRange<uint32_t>(1, 0x10FFFF);
    if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) {
        c = 0x2028;
    }
    return c;
}

std::vector<int32_t> Samples(FuzzedDataProvider& input) {
    std::vector<int32_t> samples(input.ConsumeIntegralInRange<size_t>(0, 40));
    for (int32_t& sample : samples) {
        sample = input.ConsumeIntegral<int32_t>();
    }
    return samples;
}

// Per second a figure or none; a figure is any float a measurement can give
// (from 0 up, finite), loss at most 100.
std::vector<SecondFigure> Figures(FuzzedDataProvider& input, float most) {
    std::vector<SecondFigure> figures(input.ConsumeIntegralInRange<size_t>(0, 12));
    for (SecondFigure& figure : figures) {
        if (input.ConsumeBool()) {
            figure = input.ConsumeFloatingPointInRange<float>(0.0f, most);
        }
    }
    return figures;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzzsupport::ScratchFolder scratch;
    static XmlResultsReader reader;

    FuzzedDataProvider input(data, size);
    TestResults saved{};
    for (TestResult& record : saved) {
        const size_t length = input.ConsumeIntegralInRange<size_t>(0, 24);
        for (size_t i = 0; i < length; ++i) {
            AppendUtf8(record.name, NameCharacter(input));
        }
        record.download = Samples(input);
        record.upload = Samples(input);
        record.max = input.ConsumeIntegral<int32_t>();
    }
    // After every other field, so that inputs made before records carried
    // latency still give the same records.
    constexpr float kMostMs = std::numeric_limits<float>::max();
    for (TestResult& record : saved) {
        record.latency.medianMs = Figures(input, kMostMs);
        record.latency.p95Ms = Figures(input, kMostMs);
        record.latency.probeLossPercent = Figures(input, 100.0f);
        record.latency.flowRttMs = Figures(input, kMostMs);
    }

    const std::string bytes = FormatResultsFile(kResultCount, saved);
    TestResults loaded{};
    std::string error;
    Require(reader.Read(scratch.Write(bytes.data(), bytes.size()), loaded, &error),
            "a saved file loads");
    Require(loaded == saved, "loading gives the saved records back");
    return 0;
}
