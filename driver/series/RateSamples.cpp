#include "RateSamples.h"

#include <limits>

int32_t ToSample(float value) {
    if (!(value == value))
        return 0;  // NaN
    if (value >= 2147483647.0f)
        return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0f)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

int32_t BytesToSample(double bytes) {
    return ToSample(static_cast<float>(bytes / 1000.0));
}

void AppendSample(TestResult& record, std::vector<int32_t>& samples, float value) {
    samples.push_back(ToSample(value));
    record.max = LargestSample(record);
}
