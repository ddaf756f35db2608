// Public within the driver's engine. How the meter's figures become the
// samples a record holds: KB/s as whole numbers.
#pragma once

#include <cstdint>
#include <vector>

#include "TestResult.h"

// A rate in KB/s: the float value truncated toward zero.
int32_t ToSample(float value);
// Bytes of one period in KB/s, as the samples hold them.
int32_t BytesToSample(double bytes);
// Appends `value` to `samples` (one of `record`'s lists) and keeps the
// record's largest sample.
void AppendSample(TestResult& record, std::vector<int32_t>& samples, float value);
