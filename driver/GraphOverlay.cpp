#include "GraphOverlay.h"

#include <QFontMetrics>
#include <algorithm>
#include <limits>

#include "ResultGraph.h"

namespace {

constexpr int kLegendFontPixels = 12;
constexpr int kLegendRowHeight = 15;
constexpr int kLegendPadding = 4;
constexpr int kLegendLineWidth = 18;
constexpr int kLegendLineGap = 4;

// Lighter and darker greens and blues than the series' own curves, none of
// them a grey of the frame, grid or texts, so that each overlay's pixels are
// its own.
const std::array<OverlayStyle, kMaxOverlays> kStyles{{
    {Qt::DashLine, QColor(150, 230, 120), QColor(120, 150, 240)},
    {Qt::DotLine, QColor(30, 120, 40), QColor(30, 40, 120)},
    {Qt::DashDotLine, QColor(190, 240, 60), QColor(90, 180, 230)},
    {Qt::DashDotDotLine, QColor(40, 160, 120), QColor(150, 90, 220)},
}};

}  // namespace

std::vector<GraphOverlay> OverlaysOfGraph(const std::vector<OverlaySeries>& compared, int index) {
    std::vector<GraphOverlay> overlays;
    if (index < 0 || index >= kResultCount)
        return overlays;
    for (const OverlaySeries& series : compared) {
        if (overlays.size() == kMaxOverlays)
            break;
        overlays.push_back({series.label, series.results[static_cast<std::size_t>(index)]});
    }
    return overlays;
}

const OverlayStyle& OverlayStyleOf(std::size_t slot) {
    return kStyles[slot % kStyles.size()];
}

QFont OverlayLegend::Font() {
    QFont font = ResultGraph::LabelFont();
    font.setPixelSize(kLegendFontPixels);
    return font;
}

OverlayLegend OverlayLegend::Layout(const GraphGeometry& plot,
                                    const std::vector<GraphOverlay>& overlays) {
    OverlayLegend legend;
    const std::size_t rows = std::min(overlays.size(), kMaxOverlays);
    if (rows == 0 || !plot.HasPlot())
        return legend;
    const QFontMetrics metrics(Font());
    const int left = plot.plotLeft + 1 + kLegendPadding;
    const int textLeft = left + 2 * (kLegendLineWidth + kLegendLineGap);
    const int textRoom = std::max(0, plot.plotRight - 1 - kLegendPadding - textLeft);
    int widest = 0;
    for (std::size_t slot = 0; slot < rows; ++slot) {
        OverlayLegendEntry entry;
        entry.slot = slot;
        const int top =
            plot.plotTop + 1 + kLegendPadding + static_cast<int>(slot) * kLegendRowHeight;
        const int lineY = top + kLegendRowHeight / 2;
        entry.downloadLine = QRect(left, lineY - 1, kLegendLineWidth, 2);
        entry.uploadLine =
            QRect(left + kLegendLineWidth + kLegendLineGap, lineY - 1, kLegendLineWidth, 2);
        entry.text = metrics.elidedText(overlays[slot].label, Qt::ElideRight, textRoom);
        entry.textBox = QRect(textLeft, top, textRoom, kLegendRowHeight);
        widest = std::max(widest, metrics.horizontalAdvance(entry.text));
        legend.entries.push_back(std::move(entry));
    }
    const int right = std::min(plot.plotRight - 2, textLeft + widest + kLegendPadding);
    const int bottom =
        plot.plotTop + 1 + 2 * kLegendPadding + static_cast<int>(rows) * kLegendRowHeight;
    legend.box = QRect(QPoint(plot.plotLeft + 1, plot.plotTop + 1),
                       QPoint(right, std::min(bottom, plot.plotBottom - 2)));
    return legend;
}

int32_t LargestSampleOfAll(const TestResult& record, const std::vector<GraphOverlay>& overlays) {
    int32_t largest = LargestSample(record);
    for (const GraphOverlay& overlay : overlays)
        largest = std::max(largest, LargestSample(overlay.record));
    return largest;
}

uint16_t TimeAxisOfAll(uint16_t testSeconds, const std::vector<GraphOverlay>& overlays) {
    std::size_t longest = testSeconds;
    for (const GraphOverlay& overlay : overlays) {
        longest = std::max({longest, overlay.record.download.size(), overlay.record.upload.size()});
    }
    return static_cast<uint16_t>(
        std::min<std::size_t>(longest, std::numeric_limits<uint16_t>::max()));
}
