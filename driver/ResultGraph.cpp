#include "ResultGraph.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPolygon>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace {

constexpr float kGridRows = 5.0f;
constexpr int kTitlePixels = 20;
constexpr int kLabelPixels = 16;
constexpr int kLabelLimit = 255;  // characters of one text
// Value labels are padded to at least this many characters, and to the
// widest one's, so that they line up on the right.
constexpr int kValueDigits = 5;
// Pixels between the end of the widest value label and the plot's frame.
constexpr int kValueLabelGap = 6;
constexpr const char* kUploadLegend = "Upload (KB/s)";
constexpr int kUploadLegendX = 220;  // from the plot's usual left edge
// The graph area's height around the plot: its top and, below it, the
// time labels and the legend.
constexpr int kAroundPlotHeight = 125;

// Pixels the plot gives up at its bottom, for a record with latency, to
// make room for the legend's second row.
constexpr int kLegendRowHeight = 20;
constexpr const char* kLatencyLegend = "Latency (ms)";
constexpr const char* kFlowRttLegend = "Flow RTT (ms)";
constexpr const char* kLatencyUnit = "ms";
// The latency labels' left edge, right of the plot's frame.
constexpr int kLatencyLabelGap = 6;

// Far enough outside any graph area that clipping hides the difference, near
// enough that the painter's integer coordinates cannot overflow.
constexpr double kCoordinateLimit = 1.0e6;

int32_t TruncateToInt32(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

template <typename... Values>
QString Format(const char* format, Values... values) {
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return QString::fromLatin1(text);
}

// The font sets no character width, so its height stands for the width too;
// that makes the box wide enough for any face.
GraphLabel MakeLabel(QString text, int x, int y, bool title) {
    text.truncate(kLabelLimit);
    const int h = title ? kTitlePixels : kLabelPixels;
    const int length = static_cast<int>(text.size());
    GraphLabel label;
    label.box = QRect(QPoint(x, y), QPoint(x + length * h - 1, y + h * 3 / 2 - 1));
    label.text = std::move(text);
    label.title = title;
    return label;
}

// The geometry a record is drawn in: the plot's left edge moves right, and
// the plot narrows, when the value labels need more room than the usual
// column left of it (six digits and more). The legend and the title stay.
GraphGeometry PlotFor(const GraphGeometry& geometry, const QString& widestValueLabel) {
    const int labelRight =
        geometry.plotLeft - 54 +
        QFontMetrics(ResultGraph::LabelFont()).horizontalAdvance(widestValueLabel);
    const int shift = labelRight + kValueLabelGap - geometry.plotLeft;
    GraphGeometry plot = geometry;
    if (shift > 0) {
        plot.plotLeft += shift;
        plot.plotWidth = plot.plotRight - plot.plotLeft;
    }
    return plot;
}

// The largest latency a record's curves show (0 when none), which the
// right axis is scaled to.
float LargestLatency(const TestResult& record) {
    float largest = 0.0f;
    for (const auto* figures : {&record.latency.medianMs, &record.latency.flowRttMs}) {
        for (const SecondFigure& figure : *figures) {
            if (figure && std::isfinite(*figure))
                largest = std::max(largest, *figure);
        }
    }
    return largest;
}

// Whole milliseconds from 10 ms on; below, tenths, so that a path of a
// millisecond or two still reads on its axis.
QString LatencyText(float ms, float top) {
    return Format(top >= 10.0f ? "%.0f" : "%.1f", static_cast<double>(ms));
}

// The plot of a record with latency: it ends left of the latency labels
// and above the legend's second row.
GraphGeometry PlotWithLatency(const GraphGeometry& plot, const GraphGeometry& window,
                              const QString& widestLatencyLabel) {
    const QFontMetrics metrics(ResultGraph::LabelFont());
    const int labels = std::max(metrics.horizontalAdvance(widestLatencyLabel),
                                metrics.horizontalAdvance(QString::fromLatin1(kLatencyUnit)));
    GraphGeometry g = plot;
    g.plotRight = std::min(plot.plotRight, window.graphWidth - kLatencyLabelGap - labels - 2);
    g.plotWidth = g.plotRight - g.plotLeft;
    g.plotBottom = plot.plotBottom - kLegendRowHeight;
    g.plotHeight = g.plotBottom - g.plotTop;
    return g;
}

// A filled rectangle whose outline lies inside (left, top)-(right, bottom),
// right and bottom edges excluded, the way the window system's rectangles are.
void FillRectangle(QPainter& painter, int left, int top, int right, int bottom, const QPen& pen,
                   const QBrush& brush) {
    if (right <= left || bottom <= top) {
        return;
    }
    painter.fillRect(QRect(left, top, right - left, bottom - top), brush);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRect(left, top, right - left - 1, bottom - top - 1));
}

}  // namespace

GraphGeometry GraphGeometry::FromWindow(int windowWidth, int windowHeight) {
    GraphGeometry g;
    g.graphWidth = windowWidth - kWindowOutsideWidth;
    g.graphHeight = windowHeight - kWindowOutsideHeight;
    g.plotLeft = 60;
    g.plotTop = 50;
    g.plotRight = g.graphWidth - 35;
    g.plotBottom = g.graphHeight - 75;
    g.plotWidth = std::abs(g.graphWidth - 95);
    g.plotHeight = std::abs(g.graphHeight - kAroundPlotHeight);
    return g;
}

QSize GraphGeometry::WindowSizeFor(const QSize& graphArea) {
    return graphArea + QSize(kWindowOutsideWidth, kWindowOutsideHeight);
}

bool GraphGeometry::HasPlot() const {
    return graphWidth > 0 && graphHeight > 0 && plotRight > plotLeft && plotBottom > plotTop;
}

ResultGraph::ResultGraph()
    : framePen(kFrameColour, 1, Qt::SolidLine),
      gridPen(kGridColour, 1, Qt::DotLine),
      downloadPen(kDownloadColour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin),
      uploadPen(kUploadColour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin),
      latencyPen(kLatencyColour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin),
      flowRttPen(kFlowRttColour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin),
      backgroundBrush(kBackgroundColour),
      downloadBrush(kDownloadColour),
      uploadBrush(kUploadColour),
      latencyBrush(kLatencyColour),
      flowRttBrush(kFlowRttColour),
      titleFont(QStringLiteral("Arial")),
      labelFont(LabelFont()) {
    titleFont.setStyleHint(QFont::SansSerif, QFont::PreferAntialias);
    titleFont.setPixelSize(kTitlePixels);
    titleFont.setWeight(QFont::Normal);
    titleFont.setUnderline(true);
}

QFont ResultGraph::LabelFont() {
    QFont font(QStringLiteral("Courier New"));
    font.setStyleHint(QFont::TypeWriter, QFont::PreferAntialias);
    font.setPixelSize(kLabelPixels);
    font.setWeight(QFont::Normal);
    return font;
}

QSize ResultGraph::SmallestReadableArea() {
    const QFontMetrics metrics(LabelFont());
    // The legend whole, right of the plot's usual left edge.
    const int width = GraphGeometry().plotLeft + kUploadLegendX +
                      metrics.horizontalAdvance(QString::fromLatin1(kUploadLegend)) +
                      kValueLabelGap;
    // The value labels at least a text line and a gap apart.
    const int rows = static_cast<int>(kGridRows) * (metrics.height() + kValueLabelGap);
    return {width, kAroundPlotHeight + rows};
}

int ResultGraph::SampleX(const GraphGeometry& geometry, std::size_t k, uint16_t testSeconds) {
    if (testSeconds == 0) {
        return geometry.plotLeft;
    }
    // Multiplied rather than summed step by step, so that a full test ends
    // exactly on the plot's right edge whatever the rounding.
    const double x = geometry.plotLeft + static_cast<double>(k + 1) * geometry.plotWidth /
                                             static_cast<double>(testSeconds);
    return static_cast<int>(std::trunc(std::min(x, kCoordinateLimit)));
}

int ResultGraph::ValueY(const GraphGeometry& geometry, int32_t value, int32_t scale) {
    if (scale == 0) {
        return geometry.plotBottom;
    }
    const double top = static_cast<double>(static_cast<float>(scale)) * 1.25;
    const double y = geometry.plotBottom - value / top * geometry.plotHeight;
    return static_cast<int>(std::trunc(std::clamp(y, -kCoordinateLimit, kCoordinateLimit)));
}

int ResultGraph::LatencyY(const GraphGeometry& geometry, float ms, float top) {
    if (!(top > 0.0f)) {
        return geometry.plotBottom;
    }
    const double y = geometry.plotBottom - static_cast<double>(ms) / top * geometry.plotHeight;
    return static_cast<int>(std::trunc(std::clamp(y, -kCoordinateLimit, kCoordinateLimit)));
}

bool ResultGraph::ShowsLatency(const TestResult& record) {
    return !record.latency.medianMs.empty() || !record.latency.flowRttMs.empty();
}

GraphLayout ResultGraph::Layout(const GraphGeometry& geometry, const TestResult& record,
                                uint16_t testSeconds) {
    GraphLayout layout;
    layout.plot = geometry;
    layout.legendBottom = geometry.plotBottom;
    if (!geometry.HasPlot()) {
        return layout;
    }

    const int32_t scale = LargestSample(record);
    const float top = static_cast<float>(scale) * 1.25f;
    // The top label is the widest: every other value lies between 0 and it.
    const int digits =
        std::max(kValueDigits, static_cast<int>(Format("%.0f", static_cast<double>(top)).size()));
    const auto valueText = [digits](float value) {
        return Format("%*.0f", digits, static_cast<double>(value));
    };
    layout.plot = PlotFor(geometry, valueText(top));
    if (ShowsLatency(record)) {
        // An axis whose top is 125 % of the largest latency, as the rates'
        // is; 1 ms when no second has a figure.
        const float largest = LargestLatency(record);
        layout.latencyAxis = true;
        layout.latencyTop = largest > 0.0f ? largest * 1.25f : 1.0f;
        layout.plot = PlotWithLatency(layout.plot, geometry,
                                      LatencyText(layout.latencyTop, layout.latencyTop));
        layout.legendBottom = geometry.plotBottom - kLegendRowHeight;
    }
    const GraphGeometry& g = layout.plot;
    if (!g.HasPlot()) {
        return layout;
    }
    const int valueLabelLeft = geometry.plotLeft - 54;
    const int latencyLabelLeft = g.plotRight + kLatencyLabelGap;
    const auto latencyLabel = [&](float fraction, int y) {
        if (layout.latencyAxis) {
            layout.texts.push_back(
                MakeLabel(LatencyText(layout.latencyTop * fraction, layout.latencyTop),
                          latencyLabelLeft, y, false));
        }
    };

    const float rowStep = static_cast<float>(g.plotHeight) / kGridRows;
    if (rowStep > 0) {
        layout.texts.push_back(MakeLabel(valueText(top), valueLabelLeft, g.plotTop - 8, false));
        if (layout.latencyAxis) {
            layout.texts.push_back(MakeLabel(QString::fromLatin1(kLatencyUnit), latencyLabelLeft,
                                             g.plotTop - 8 - kLabelPixels - 2, false));
        }
        latencyLabel(1.0f, g.plotTop - 8);
        float y = static_cast<float>(g.plotTop) + rowStep;
        float value = top;
        int row = 1;
        while (static_cast<float>(g.plotBottom) - rowStep / 2 > y) {
            value = value - static_cast<float>(scale) * 1.25f / kGridRows;
            layout.gridRows.push_back(static_cast<int>(y));
            layout.texts.push_back(
                MakeLabel(valueText(value), valueLabelLeft, static_cast<int>(y - 8), false));
            latencyLabel(1.0f - static_cast<float>(row) / kGridRows, static_cast<int>(y - 8));
            y += rowStep;
            ++row;
        }
        layout.texts.push_back(
            MakeLabel(QStringLiteral("0"), g.plotLeft - 14, g.plotBottom - 8, false));
        latencyLabel(0.0f, g.plotBottom - 8);
    }

    // One tick every 5 seconds; the tick of second 5k lies inside the plot
    // exactly when 5k does not exceed the test length.
    if (testSeconds > 0 && g.plotWidth > 0) {
        for (int t = 5; t <= testSeconds; t += 5) {
            const double x = g.plotLeft + static_cast<double>(g.plotWidth) * t /
                                              static_cast<double>(testSeconds);
            const int tickX = static_cast<int>(x);
            layout.ticks.push_back(tickX);
            layout.texts.push_back(MakeLabel(Format("%.0f", static_cast<double>(t)), tickX - 4,
                                             g.plotBottom + 7, false));
        }
    }

    const GraphGeometry& legend = geometry;
    const int legendRow = layout.legendBottom + 36;
    layout.texts.push_back(
        MakeLabel(QStringLiteral("Download (KB/s)"), legend.plotLeft + 30, legendRow, false));
    layout.texts.push_back(MakeLabel(QString::fromLatin1(kUploadLegend),
                                     legend.plotLeft + kUploadLegendX, legendRow, false));
    if (layout.latencyAxis) {
        layout.texts.push_back(MakeLabel(QString::fromLatin1(kLatencyLegend), legend.plotLeft + 30,
                                         legendRow + kLegendRowHeight, false));
        if (!record.latency.flowRttMs.empty()) {
            layout.texts.push_back(MakeLabel(QString::fromLatin1(kFlowRttLegend),
                                             legend.plotLeft + kUploadLegendX,
                                             legendRow + kLegendRowHeight, false));
        }
    }
    layout.texts.push_back(
        MakeLabel(QString::fromUtf8(record.name.data(), static_cast<qsizetype>(record.name.size())),
                  legend.plotLeft, 10, true));
    return layout;
}

QImage ResultGraph::Render(const GraphGeometry& geometry, const TestResult& record,
                           uint16_t testSeconds) const {
    const int width = std::abs(geometry.graphWidth);
    const int height = std::abs(geometry.graphHeight);
    if (width == 0 || height == 0) {
        return {};
    }
    QImage image(width, height, QImage::Format_RGB32);
    if (image.isNull()) {
        return image;
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);

    // Background with a thin black border, as a fresh drawing context's pen
    // outlines it.
    FillRectangle(painter, 0, 0, width, height, QPen(Qt::black, 1), backgroundBrush);
    if (!geometry.HasPlot()) {
        return image;
    }
    const GraphLayout layout = Layout(geometry, record, testSeconds);
    const GraphGeometry& g = layout.plot;
    if (!g.HasPlot()) {
        return image;
    }

    FillRectangle(painter, g.plotLeft, g.plotTop, g.plotRight, g.plotBottom, framePen,
                  backgroundBrush);

    painter.setPen(gridPen);
    for (const int y : layout.gridRows) {
        // The end point is left out, as the window system's lines leave it.
        painter.drawLine(g.plotLeft + 1, y, g.plotRight - 2, y);
    }

    painter.setPen(framePen);
    for (const int x : layout.ticks) {
        painter.drawLine(x, g.plotBottom, x, g.plotBottom + 4);
    }

    const int legendLeft = geometry.plotLeft;
    const auto swatch = [&](int left, int row, const QBrush& brush) {
        const int top = layout.legendBottom + 40 + row * kLegendRowHeight;
        FillRectangle(painter, legendLeft + left, top, legendLeft + left + 20, top + 10, framePen,
                      brush);
    };
    swatch(0, 0, downloadBrush);
    swatch(190, 0, uploadBrush);
    if (layout.latencyAxis) {
        swatch(0, 1, latencyBrush);
        if (!record.latency.flowRttMs.empty()) {
            swatch(190, 1, flowRttBrush);
        }
    }

    for (const GraphLabel& label : layout.texts) {
        DrawLabel(painter, label);
    }

    DrawCurves(painter, g, record, testSeconds);
    if (layout.latencyAxis) {
        DrawLatencyCurves(painter, layout, record, testSeconds);
    }
    return image;
}

void ResultGraph::DrawLatencyCurves(QPainter& painter, const GraphLayout& layout,
                                    const TestResult& record, uint16_t testSeconds) const {
    if (testSeconds == 0) {
        return;
    }
    const GraphGeometry& g = layout.plot;
    const int rightEdge = std::abs(g.graphWidth);
    // A second without a figure breaks the curve; a figure between two
    // such seconds shows as a dot.
    const auto draw = [&](const std::vector<SecondFigure>& figures, const QPen& pen) {
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        QPolygon run;
        const auto flush = [&] {
            if (run.size() == 1) {
                painter.drawPoint(run.front());
            } else if (run.size() > 1) {
                painter.drawPolyline(run);
            }
            run.clear();
        };
        for (std::size_t k = 0; k < figures.size(); ++k) {
            const int x = SampleX(g, k, testSeconds);
            if (figures[k] && std::isfinite(*figures[k])) {
                run << QPoint(x, LatencyY(g, *figures[k], layout.latencyTop));
            } else {
                flush();
            }
            if (x > rightEdge) {
                break;
            }
        }
        flush();
    };
    draw(record.latency.flowRttMs, flowRttPen);
    draw(record.latency.medianMs, latencyPen);
}

void ResultGraph::DrawLabel(QPainter& painter, const GraphLabel& label) const {
    painter.setFont(label.title ? titleFont : labelFont);
    painter.setPen(kTextColour);
    painter.drawText(label.box, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, label.text);
}

void ResultGraph::DrawCurves(QPainter& painter, const GraphGeometry& geometry,
                             const TestResult& record, uint16_t testSeconds) const {
    if (testSeconds == 0) {
        return;
    }
    const int rightEdge = std::abs(geometry.graphWidth);
    const int32_t scale = LargestSample(record);
    const auto draw = [&](const std::vector<int32_t>& samples, const QPen& pen) {
        if (samples.empty()) {
            return;
        }
        QPolygon points;
        points << QPoint(geometry.plotLeft, geometry.plotBottom);
        for (std::size_t k = 0; k < samples.size(); ++k) {
            const int x = SampleX(geometry, k, testSeconds);
            points << QPoint(x, ValueY(geometry, samples[k], scale));
            // Later points would all lie beyond the area's right edge.
            if (x > rightEdge) {
                break;
            }
        }
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawPolyline(points);
    };
    draw(record.download, downloadPen);
    draw(record.upload, uploadPen);
}

void ComputeAverages(TestResults& results, uint16_t testSeconds) {
    TestResult& averages = results[0];
    averages.download.clear();
    averages.upload.clear();

    const auto average = [&](std::vector<int32_t> TestResult::*samples, std::size_t second,
                             std::vector<int32_t>& out) {
        float sum = 0.0f;
        int count = 0;
        for (int test = 1; test < kResultCount; ++test) {
            const std::vector<int32_t>& recorded = results[test].*samples;
            if (recorded.size() > second) {
                sum += static_cast<float>(recorded[second]);
                ++count;
            }
        }
        if (count == 0) {
            return;
        }
        const float mean = sum / static_cast<float>(count);
        // A mean of samples near the limit can round past it in float.
        out.push_back(TruncateToInt32(mean));
    };

    for (std::size_t second = 0; second < testSeconds; ++second) {
        average(&TestResult::download, second, averages.download);
        average(&TestResult::upload, second, averages.upload);
    }
    averages.max = LargestSample(averages);
}
