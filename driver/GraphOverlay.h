// Public within the driver. Past series drawn over the graphs of the series
// shown, for comparison: what one overlay holds, how each looks, and where
// its legend entry goes.
#pragma once

#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>
#include <Qt>
#include <array>
#include <cstdint>
#include <vector>

#include "TestResult.h"

struct GraphGeometry;

// At most this many past series are drawn over one graph; more would make
// the dash patterns and shades hard to tell apart.
constexpr std::size_t kMaxOverlays = 4;

// One past series' record of the test a graph shows, its legend name (the
// series' date and node) and its place among the compared series, which
// gives it the same style on every tab.
struct GraphOverlay {
    QString label;
    TestResult record;
    std::size_t slot = 0;
};

// A whole past series compared with the one shown: every graph of the window
// (and of the PNG export) overlays its record of the same test.
struct OverlaySeries {
    QString label;
    TestResults results;  // index as in the window's records; [0] the averages
};

// The overlays of graph `index` (0 the averages) from the first kMaxOverlays
// compared series: those whose record of that test has samples, each with
// its slot among the compared series.
std::vector<GraphOverlay> OverlaysOfGraph(const std::vector<OverlaySeries>& compared, int index);

// How overlay number `slot` (from 0) is drawn: a dash pattern of its own,
// and colours of its own that stand out on the grey plot: a light one for
// download and a dark one for upload, as the series shown has.
struct OverlayStyle {
    Qt::PenStyle dashes;
    QColor download;
    QColor upload;
};
const OverlayStyle& OverlayStyleOf(std::size_t slot);

// One legend entry: a short line in each direction's shade and dashes, and
// the overlay's label beside them; or, in the first row, the series shown,
// with solid lines in its own colours.
struct OverlayLegendEntry {
    bool shown = false;
    std::size_t slot = 0;
    QRect downloadLine;
    QRect uploadLine;
    QRect textBox;
    QString text;
};

// The legend of a compared graph in the plot's top-left corner (the band
// above the largest sample, which lies at four fifths of the plot; the curves
// are drawn over it): a row naming the series shown ("Shown: " and
// `shownLabel`, or "Series shown" without one), then one row per overlay.
// Texts are elided to the plot's width. No overlays, no legend.
struct OverlayLegend {
    QRect box;  // filled with the background before the rows are drawn
    std::vector<OverlayLegendEntry> entries;

    static OverlayLegend Layout(const GraphGeometry& plot,
                                const std::vector<GraphOverlay>& overlays,
                                const QString& shownLabel = {});
    // Smaller than the graph's labels: a date and a host name fit the plot.
    static QFont Font();
};

// The largest sample of the record and of every overlay: the value axis
// holds all curves.
int32_t LargestSampleOfAll(const TestResult& record, const std::vector<GraphOverlay>& overlays);

// The seconds the time axis spans: the series' length, or the longest
// overlay's where that is longer, so that no curve runs past the plot.
uint16_t TimeAxisOfAll(uint16_t testSeconds, const std::vector<GraphOverlay>& overlays);
