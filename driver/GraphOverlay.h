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

// One past series' record of the test a graph shows, and its legend name
// (the series' date and node).
struct GraphOverlay {
    QString label;
    TestResult record;
};

// A whole past series compared with the one shown: every graph of the window
// (and of the PNG export) overlays its record of the same test.
struct OverlaySeries {
    QString label;
    TestResults results;  // index as in the window's records; [0] the averages
};

// The overlays of graph `index` (0 the averages) from the compared series,
// the first kMaxOverlays of them.
std::vector<GraphOverlay> OverlaysOfGraph(const std::vector<OverlaySeries>& compared, int index);

// How overlay number `slot` (from 0) is drawn: a dash pattern of its own,
// and shades of the download and upload colours of its own.
struct OverlayStyle {
    Qt::PenStyle dashes;
    QColor download;
    QColor upload;
};
const OverlayStyle& OverlayStyleOf(std::size_t slot);

// One legend entry: a short line in each direction's shade and dashes, and
// the overlay's label beside them.
struct OverlayLegendEntry {
    std::size_t slot = 0;
    QRect downloadLine;
    QRect uploadLine;
    QRect textBox;
    QString text;
};

// The legend of the overlays, one row each, in the plot's top-left corner
// (the band above the largest sample, which lies at four fifths of the plot;
// the curves are drawn over it). Texts are elided to the plot's width.
struct OverlayLegend {
    QRect box;  // filled with the background before the rows are drawn
    std::vector<OverlayLegendEntry> entries;

    static OverlayLegend Layout(const GraphGeometry& plot,
                                const std::vector<GraphOverlay>& overlays);
    // Smaller than the graph's labels: a date and a host name fit the plot.
    static QFont Font();
};

// The largest sample of the record and of every overlay: the value axis
// holds all curves.
int32_t LargestSampleOfAll(const TestResult& record, const std::vector<GraphOverlay>& overlays);

// The seconds the time axis spans: the series' length, or the longest
// overlay's where that is longer, so that no curve runs past the plot.
uint16_t TimeAxisOfAll(uint16_t testSeconds, const std::vector<GraphOverlay>& overlays);
