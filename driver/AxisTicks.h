// Public within the driver. Where the graph's axes put their ticks and what
// the labels read: the latency pane's ms axis and the shared time axis. No
// drawing here, so that the arithmetic is tested without a display.
#pragma once

#include <string>
#include <vector>

struct AxisTick {
    double value = 0.0;  // ms or seconds
    std::string label;
};

// A value axis from 0 to `top` in steps of 1, 2 or 5 times a power of ten,
// a tick on every step including 0 and the top, each label with as many
// decimals as the step needs, so that no two labels read the same.
struct ValueTicks {
    double top = 1.0;
    double step = 1.0;
    int decimals = 0;
    std::vector<AxisTick> ticks;  // from 0 up

    // The axis for figures up to `largest`, with at most `maxSteps` steps
    // (at least 1) and room of a tenth above the largest figure, so that a
    // steady curve is not drawn on the pane's top edge. Nothing to show
    // (largest 0 or below, or not a number) gives 0 to 1.
    static ValueTicks For(double largest, int maxSteps);
};

// The ticks of a time axis of `seconds` over `plotWidth` pixels: every
// 1, 2 or 5 times a power of ten seconds, the smallest such step that gives
// at most kMaxTicks ticks and leaves each label room of its width and two
// characters. The first tick is one step after 0 (the origin carries the
// value axis' "0"), the last at most `seconds`. A label starts 4 pixels left
// of its tick; the last tick is left out when its label and the unit " s"
// after it would not end within `rightRoom` pixels right of the plot.
struct TimeTicks {
    static constexpr int kMaxTicks = 10;
    static constexpr const char* kUnit = "s";

    double step = 0.0;
    std::vector<AxisTick> ticks;

    static TimeTicks For(unsigned seconds, int plotWidth, double charWidth, int rightRoom);
};
