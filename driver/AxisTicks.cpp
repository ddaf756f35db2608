#include "AxisTicks.h"

#include <cmath>
#include <cstdio>

namespace {

// The smallest of 1, 2 and 5 times a power of ten that is at least `raw`.
double NiceStepAtLeast(double raw) {
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double mantissa : {1.0, 2.0, 5.0, 10.0}) {
        // A little slack, so that 0.3 / 3 still counts as 0.1.
        if (mantissa * power >= raw * (1.0 - 1e-9))
            return mantissa * power;
    }
    return 10.0 * power;
}

// Decimals that a multiple of `step` needs to read exactly: none from 1 up,
// one for 0.1, 0.2 and 0.5, two for 0.05 and so on.
int DecimalsOf(double step) {
    return step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

ValueTicks ValueTicks::For(double largest, int maxSteps) {
    ValueTicks axis;
    const int steps = maxSteps < 1 ? 1 : maxSteps;
    const double wanted = std::isfinite(largest) && largest > 0.0 ? largest * 1.1 : 1.0;
    axis.step = NiceStepAtLeast(wanted / steps);
    const int count = static_cast<int>(std::ceil(wanted / axis.step - 1e-9));
    axis.top = axis.step * count;
    axis.decimals = DecimalsOf(axis.step);
    for (int k = 0; k <= count; ++k) {
        const double value = axis.step * k;
        axis.ticks.push_back({value, Fixed(value, axis.decimals)});
    }
    return axis;
}

TimeTicks TimeTicks::For(unsigned seconds, int plotWidth, double charWidth, int rightRoom) {
    TimeTicks axis;
    if (seconds == 0 || plotWidth <= 0 || !(charWidth > 0.0))
        return axis;
    const int widestDigits = static_cast<int>(Fixed(seconds, 0).size());
    const double pixelsPerSecond = static_cast<double>(plotWidth) / seconds;
    double step = 1.0;
    while (seconds / step > kMaxTicks || step * pixelsPerSecond < (widestDigits + 2) * charWidth)
        step = NiceStepAtLeast(step * 1.5);
    axis.step = step;
    for (double t = step; t <= seconds + 1e-9; t += step)
        axis.ticks.push_back({t, Fixed(t, 0)});
    // The last label and the unit after it end within the room right of the
    // plot; labels start 4 pixels left of their tick.
    if (!axis.ticks.empty()) {
        const AxisTick& last = axis.ticks.back();
        const double tickX = last.value * pixelsPerSecond;
        const double end = tickX - 4 + (last.label.size() + 2) * charWidth;
        if (end > plotWidth + rightRoom)
            axis.ticks.pop_back();
    }
    return axis;
}
