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

// Far from the plot's grey (128) in brightness, a light colour for download
// and a dark one for upload as the series shown has; none is a colour of
// the graph's own (curves, frame, grid, texts), so each overlay's pixels are
// its own. Mid-tone shades such as navy or a middle green vanish on the grey,
// and a dark one near the upload's blue would vanish on it.
const std::array<OverlayStyle, kMaxOverlays> kStyles{{
    {Qt::DashLine, QColor(255, 255, 0), QColor(16, 16, 16)},
    {Qt::DotLine, QColor(0, 255, 255), QColor(128, 0, 32)},
    {Qt::DashDotLine, QColor(255, 255, 255), QColor(0, 80, 0)},
    {Qt::DashDotDotLine, QColor(255, 176, 255), QColor(0, 64, 96)},
}};

constexpr const char* kShownPrefix = "Shown: ";
constexpr const char* kShownWithoutLabel = "Series shown";

bool HasSamples(const TestResult& record) {
    return !record.download.empty() || !record.upload.empty();
}

}  // namespace

std::vector<GraphOverlay> OverlaysOfGraph(const std::vector<OverlaySeries>& compared, int index) {
    std::vector<GraphOverlay> overlays;
    if (index < 0 || index >= kResultCount)
        return overlays;
    for (std::size_t slot = 0; slot < compared.size() && slot < kMaxOverlays; ++slot) {
        const TestResult& record = compared[slot].results[static_cast<std::size_t>(index)];
        if (HasSamples(record))
            overlays.push_back({compared[slot].label, record, slot});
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
                                    const std::vector<GraphOverlay>& overlays,
                                    const QString& shownLabel) {
    OverlayLegend legend;
    const std::size_t drawn = std::min(overlays.size(), kMaxOverlays);
    if (drawn == 0 || !plot.HasPlot())
        return legend;
    const std::size_t rows = drawn + 1;
    const QFontMetrics metrics(Font());
    const int left = plot.plotLeft + 1 + kLegendPadding;
    const int textLeft = left + 2 * (kLegendLineWidth + kLegendLineGap);
    const int textRoom = std::max(0, plot.plotRight - 1 - kLegendPadding - textLeft);
    int widest = 0;
    for (std::size_t row = 0; row < rows; ++row) {
        OverlayLegendEntry entry;
        entry.shown = row == 0;
        const GraphOverlay* overlay = entry.shown ? nullptr : &overlays[row - 1];
        entry.slot = overlay ? overlay->slot : 0;
        const QString text = overlay ? overlay->label
                             : shownLabel.isEmpty()
                                 ? QString::fromLatin1(kShownWithoutLabel)
                                 : QString::fromLatin1(kShownPrefix) + shownLabel;
        const int top =
            plot.plotTop + 1 + kLegendPadding + static_cast<int>(row) * kLegendRowHeight;
        const int lineY = top + kLegendRowHeight / 2;
        entry.downloadLine = QRect(left, lineY - 1, kLegendLineWidth, 2);
        entry.uploadLine =
            QRect(left + kLegendLineWidth + kLegendLineGap, lineY - 1, kLegendLineWidth, 2);
        entry.text = metrics.elidedText(text, Qt::ElideRight, textRoom);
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
