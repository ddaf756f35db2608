#include "ResultGraph.h"

#include "AxisTicks.h"
#include "BufferbloatGrade.h"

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
constexpr const char* kProbeLossLegend = "Probe loss (%)";
constexpr const char* kLatencyUnit = "ms";
constexpr const char* kProbeLossScale = "100%";
// The unit's left edge, right of the plot's frame.
constexpr int kUnitGap = 6;
// Between the rate pane's bottom and the latency pane's top: room for the
// rates' "0" above the pane's top label.
constexpr int kPaneGap = 16;
// The rate pane's share of the height both panes have.
constexpr double kRateShare = 0.6;
// Value labels closer than this (pixels) would touch: the rates then label
// every other grid row, the ms axis takes fewer steps.
constexpr int kLabelSpacing = 15;
constexpr int kLatencySteps = 5;  // at most, where the pane is high enough
// The probe loss' scale is drawn smaller, to fit right of the plot; the
// grade too, to fit between the panes.
constexpr int kLossScalePixels = 12;
// The grade's right end, left of the latency pane's right edge.
constexpr int kGradeInset = 4;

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
GraphLabel MakeLabel(QString text, int x, int y, bool title, bool lossScale = false,
                     bool small = false) {
    text.truncate(kLabelLimit);
    const int h = title ? kTitlePixels : lossScale || small ? kLossScalePixels : kLabelPixels;
    const int length = static_cast<int>(text.size());
    GraphLabel label;
    label.box = QRect(QPoint(x, y), QPoint(x + length * h - 1, y + h * 3 / 2 - 1));
    label.text = std::move(text);
    label.title = title;
    label.lossScale = lossScale;
    label.small = small;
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
// latency pane's ms axis is scaled to.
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

// The rate pane above the latency pane, which gets the rest of the height
// above the legend's second row.
void SplitIntoPanes(GraphLayout& layout, const GraphGeometry& window) {
    GraphGeometry& rates = layout.plot;
    const int bottom = window.plotBottom - kLegendRowHeight;
    const int shared = bottom - rates.plotTop - kPaneGap;
    const int rateHeight = static_cast<int>(std::lround(shared * kRateShare));
    rates.plotBottom = rates.plotTop + rateHeight;
    rates.plotHeight = rateHeight;
    layout.latency = rates;
    layout.latency.plotTop = rates.plotBottom + kPaneGap;
    layout.latency.plotBottom = bottom;
    layout.latency.plotHeight = bottom - layout.latency.plotTop;
    layout.legendBottom = bottom;
}

// The rates' value labels, padded to `digits`, and grid rows: five rows
// from 125 % of the largest sample down to 0. Rows too close for a label
// each keep every other one, counted from the "0" at the bottom: 80 % and
// 40 % of the top.
void AddRateAxis(GraphLayout& layout, int labelLeft, int digits, int32_t scale) {
    const GraphGeometry& g = layout.plot;
    const float top = static_cast<float>(scale) * 1.25f;
    const float rowStep = static_cast<float>(g.plotHeight) / kGridRows;
    if (!(rowStep > 0)) {
        return;
    }
    const auto valueText = [digits](float value) {
        return Format("%*.0f", digits, static_cast<double>(value));
    };
    const bool everyRow = rowStep >= static_cast<float>(kLabelSpacing);
    const auto labelled = [everyRow](int row) { return everyRow || row % 2 == 1; };
    if (labelled(0)) {
        layout.texts.push_back(MakeLabel(valueText(top), labelLeft, g.plotTop - 8, false));
    }
    float y = static_cast<float>(g.plotTop) + rowStep;
    float value = top;
    int row = 1;
    while (static_cast<float>(g.plotBottom) - rowStep / 2 > y) {
        value = value - top / kGridRows;
        layout.gridRows.push_back(static_cast<int>(y));
        if (labelled(row)) {
            layout.texts.push_back(
                MakeLabel(valueText(value), labelLeft, static_cast<int>(y - 8), false));
        }
        y += rowStep;
        ++row;
    }
    layout.texts.push_back(
        MakeLabel(QStringLiteral("0"), g.plotLeft - 14, g.plotBottom - 8, false));
}

// The latency pane's ms labels in the rates' column, top to bottom as
// theirs go, a grid row at each tick inside the frame, the unit right of
// the pane's top and, with probe loss, the bars' scale below it.
void AddLatencyAxis(GraphLayout& layout, const ValueTicks& axis, int labelLeft, int digits) {
    const GraphGeometry& pane = layout.latency;
    layout.latencyTop = static_cast<float>(axis.top);
    for (auto tick = axis.ticks.rbegin(); tick != axis.ticks.rend(); ++tick) {
        const int y =
            ResultGraph::LatencyY(pane, static_cast<float>(tick->value), layout.latencyTop);
        if (y > pane.plotTop && y < pane.plotBottom - 1) {
            layout.latencyGridRows.push_back(y);
        }
        const QString text = QString::fromStdString(tick->label).rightJustified(digits);
        layout.texts.push_back(MakeLabel(text, labelLeft, y - 8, false));
    }
    layout.texts.push_back(MakeLabel(QString::fromLatin1(kLatencyUnit), pane.plotRight + kUnitGap,
                                     pane.plotTop - 8, false));
    if (layout.probeLoss) {
        layout.texts.push_back(MakeLabel(QString::fromLatin1(kProbeLossScale), pane.plotRight + 2,
                                         pane.plotTop + 8, false, true));
    }
}

// Ticks under the lowest pane at steps that leave every label readable,
// each labelled with its second; the unit after the last label.
void AddTimeAxis(GraphLayout& layout, const GraphGeometry& window, uint16_t testSeconds) {
    const GraphGeometry& g = layout.plot;
    if (testSeconds == 0 || g.plotWidth <= 0) {
        return;
    }
    const QFontMetrics metrics(ResultGraph::LabelFont());
    const double charWidth =
        QFontMetricsF(ResultGraph::LabelFont()).horizontalAdvance(QLatin1Char('0'));
    const TimeTicks axis =
        TimeTicks::For(testSeconds, g.plotWidth, charWidth, window.graphWidth - g.plotRight);
    for (const AxisTick& tick : axis.ticks) {
        const double x = g.plotLeft + static_cast<double>(g.plotWidth) * tick.value /
                                          static_cast<double>(testSeconds);
        const int tickX = static_cast<int>(x);
        layout.ticks.push_back(tickX);
        layout.texts.push_back(
            MakeLabel(QString::fromStdString(tick.label), tickX - 4, layout.ticksY + 7, false));
    }
    if (!axis.ticks.empty()) {
        const GraphLabel& last = layout.texts.back();
        const int unitLeft =
            last.box.left() + metrics.horizontalAdvance(last.text + QLatin1Char(' '));
        layout.texts.push_back(
            MakeLabel(QString::fromLatin1(TimeTicks::kUnit), unitLeft, layout.ticksY + 7, false));
    }
}

// "Grade D (+199.4 ms)": the test's bufferbloat grade and the delay its
// load added; empty where there is none.
QString GradeText(const TestResult& record, SecondFigure idleMedianMs) {
    const std::optional<BufferbloatGrade> grade =
        BufferbloatGrade::OfTest(record.latency, idleMedianMs);
    if (!grade) {
        return {};
    }
    return QStringLiteral("Grade %1 (%2 ms)")
        .arg(QString::fromStdString(grade->Name()), Format("%+.1f", grade->AddedMs()));
}

// The grade as a small text in the gap above the latency pane, at its
// right corner, where no curve runs; left out where the pane is too narrow.
void AddGrade(GraphLayout& layout, const QString& text) {
    if (text.isEmpty()) {
        return;
    }
    QFont small = ResultGraph::LabelFont();
    small.setPixelSize(kLossScalePixels);
    const GraphGeometry& pane = layout.latency;
    const int left = pane.plotRight - kGradeInset - QFontMetrics(small).horizontalAdvance(text);
    if (left < pane.plotLeft + kGradeInset) {
        return;
    }
    layout.texts.push_back(MakeLabel(text, left, layout.plot.plotBottom + 1, false, false, true));
}

// The legend rows under the plots, in the window's geometry, and the title.
void AddLegend(GraphLayout& layout, const GraphGeometry& window, const TestResult& record) {
    const int legendRow = layout.legendBottom + 36;
    layout.texts.push_back(
        MakeLabel(QStringLiteral("Download (KB/s)"), window.plotLeft + 30, legendRow, false));
    layout.texts.push_back(MakeLabel(QString::fromLatin1(kUploadLegend),
                                     window.plotLeft + kUploadLegendX, legendRow, false));
    if (layout.latencyAxis) {
        layout.texts.push_back(MakeLabel(QString::fromLatin1(kLatencyLegend), window.plotLeft + 30,
                                         legendRow + kLegendRowHeight, false));
        // The second place of the row: the flow RTT where the test has one,
        // else the probe loss (whose scale right of the pane names it too).
        const char* second = !record.latency.flowRttMs.empty() ? kFlowRttLegend
                             : layout.probeLoss                ? kProbeLossLegend
                                                               : nullptr;
        if (second) {
            layout.texts.push_back(MakeLabel(QString::fromLatin1(second),
                                             window.plotLeft + kUploadLegendX,
                                             legendRow + kLegendRowHeight, false));
        }
    }
    layout.texts.push_back(
        MakeLabel(QString::fromUtf8(record.name.data(), static_cast<qsizetype>(record.name.size())),
                  window.plotLeft, 10, true));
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

// A curve from the plot's origin through the samples.
void DrawSamples(QPainter& painter, const GraphGeometry& geometry,
                 const std::vector<int32_t>& samples, const QPen& pen, uint16_t testSeconds,
                 int32_t scale) {
    if (samples.empty()) {
        return;
    }
    const int rightEdge = std::abs(geometry.graphWidth);
    QPolygon points;
    points << QPoint(geometry.plotLeft, geometry.plotBottom);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        const int x = ResultGraph::SampleX(geometry, k, testSeconds);
        points << QPoint(x, ResultGraph::ValueY(geometry, samples[k], scale));
        // Later points would all lie beyond the area's right edge.
        if (x > rightEdge) {
            break;
        }
    }
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPolyline(points);
}

// Flat caps keep the gaps of a dash pattern open at a width of two pixels.
QPen OverlayPen(const QColor& colour, Qt::PenStyle dashes) {
    return QPen(colour, 2, dashes, Qt::FlatCap, Qt::RoundJoin);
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
      probeLossBrush(kProbeLossColour),
      titleFont(QStringLiteral("Arial")),
      labelFont(LabelFont()),
      lossScaleFont(LabelFont()) {
    lossScaleFont.setPixelSize(kLossScalePixels);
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

bool ResultGraph::ShowsProbeLoss(const TestResult& record) {
    return std::any_of(record.latency.probeLossPercent.begin(),
                       record.latency.probeLossPercent.end(), [](const SecondFigure& figure) {
                           return figure && std::isfinite(*figure) && *figure > 0.0f;
                       });
}

GraphLayout ResultGraph::Layout(const GraphGeometry& geometry, const TestResult& record,
                                uint16_t testSeconds) {
    return Layout(geometry, record, testSeconds, {});
}

GraphLayout ResultGraph::Layout(const GraphGeometry& geometry, const TestResult& record,
                                uint16_t seriesSeconds, const std::vector<GraphOverlay>& overlays,
                                SecondFigure idleMedianMs) {
    GraphLayout layout;
    layout.plot = geometry;
    layout.legendBottom = geometry.plotBottom;
    if (!geometry.HasPlot()) {
        return layout;
    }

    const int32_t scale = LargestSampleOfAll(record, overlays);
    const uint16_t testSeconds = TimeAxisOfAll(seriesSeconds, overlays);
    const float top = static_cast<float>(scale) * 1.25f;
    layout.latencyAxis = ShowsLatency(record);
    layout.probeLoss = layout.latencyAxis && ShowsProbeLoss(record);
    // The top label is the widest rate label: every other lies between 0
    // and it. The ms labels share the column, right-aligned as they are.
    int digits =
        std::max(kValueDigits, static_cast<int>(Format("%.0f", static_cast<double>(top)).size()));
    ValueTicks msAxis;
    if (layout.latencyAxis) {
        // The panes' heights do not depend on the column's width.
        GraphLayout heights;
        heights.plot = geometry;
        SplitIntoPanes(heights, geometry);
        const int steps = std::clamp(heights.latency.plotHeight / kLabelSpacing, 1, kLatencySteps);
        msAxis = ValueTicks::For(LargestLatency(record), steps);
        for (const AxisTick& tick : msAxis.ticks)
            digits = std::max(digits, static_cast<int>(tick.label.size()));
    }
    layout.plot = PlotFor(geometry, QString(digits, QLatin1Char('0')));
    if (layout.latencyAxis) {
        SplitIntoPanes(layout, geometry);
        if (!layout.latency.HasPlot()) {
            // No room for two panes: the graph shows only its background.
            layout.plot.plotBottom = layout.plot.plotTop;
            layout.plot.plotHeight = 0;
            return layout;
        }
    }
    const GraphGeometry& g = layout.plot;
    if (!g.HasPlot()) {
        return layout;
    }
    layout.ticksY = layout.latencyAxis ? layout.latency.plotBottom : g.plotBottom;
    const int valueLabelLeft = geometry.plotLeft - 54;
    AddRateAxis(layout, valueLabelLeft, digits, scale);
    if (layout.latencyAxis) {
        AddLatencyAxis(layout, msAxis, valueLabelLeft, digits);
        AddGrade(layout, GradeText(record, idleMedianMs));
    }
    AddTimeAxis(layout, geometry, testSeconds);
    AddLegend(layout, geometry, record);
    return layout;
}

QImage ResultGraph::Render(const GraphGeometry& geometry, const TestResult& record,
                           uint16_t testSeconds) const {
    return Render(geometry, record, testSeconds, {});
}

QImage ResultGraph::Render(const GraphGeometry& geometry, const TestResult& record,
                           uint16_t seriesSeconds, const std::vector<GraphOverlay>& overlays,
                           const QString& shownLabel, SecondFigure idleMedianMs) const {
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
    const GraphLayout layout = Layout(geometry, record, seriesSeconds, overlays, idleMedianMs);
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
    if (layout.latencyAxis) {
        DrawLatencyPane(painter, layout);
    }

    painter.setPen(framePen);
    for (const int x : layout.ticks) {
        painter.drawLine(x, layout.ticksY, x, layout.ticksY + 4);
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
        } else if (layout.probeLoss) {
            swatch(190, 1, probeLossBrush);
        }
    }

    for (const GraphLabel& label : layout.texts) {
        DrawLabel(painter, label);
    }

    const int32_t scale = LargestSampleOfAll(record, overlays);
    const uint16_t testSeconds = TimeAxisOfAll(seriesSeconds, overlays);
    // The legend goes under every curve: where a peak reaches into it, the
    // curve stays whole and the text shows around it. The compared series
    // go over the one shown: their dashes leave it showing between them, so
    // that neither hides the other where they agree.
    DrawOverlayLegend(painter, g, overlays, shownLabel);
    DrawCurves(painter, g, record, testSeconds, scale);
    DrawOverlays(painter, g, overlays, testSeconds, scale);
    if (layout.latencyAxis) {
        DrawProbeLoss(painter, layout, record, testSeconds);
        DrawLatencyCurves(painter, layout, record, testSeconds);
    }
    return image;
}

void ResultGraph::DrawLatencyPane(QPainter& painter, const GraphLayout& layout) const {
    const GraphGeometry& pane = layout.latency;
    FillRectangle(painter, pane.plotLeft, pane.plotTop, pane.plotRight, pane.plotBottom, framePen,
                  backgroundBrush);
    painter.setPen(gridPen);
    for (const int y : layout.latencyGridRows) {
        painter.drawLine(pane.plotLeft + 1, y, pane.plotRight - 2, y);
    }
}

void ResultGraph::DrawProbeLoss(QPainter& painter, const GraphLayout& layout,
                                const TestResult& record, uint16_t testSeconds) const {
    if (!layout.probeLoss || testSeconds == 0) {
        return;
    }
    const GraphGeometry& pane = layout.latency;
    const std::vector<SecondFigure>& loss = record.latency.probeLossPercent;
    // Second k spans from the sample before it (the origin for the first)
    // to its own, inside the frame (whose right edge is plotRight - 1); its
    // bar is as high as its share of the pane's height. Seconds beyond the
    // time axis have no room.
    int left = pane.plotLeft + 1;
    for (std::size_t k = 0; k < loss.size() && left < pane.plotRight - 1; ++k) {
        const int right = std::min(SampleX(pane, k, testSeconds), pane.plotRight - 1);
        if (right > left && loss[k] && std::isfinite(*loss[k]) && *loss[k] > 0.0f) {
            const float percent = std::min(*loss[k], 100.0f);
            const int top = std::max(LatencyY(pane, percent, 100.0f), pane.plotTop + 1);
            painter.fillRect(QRect(QPoint(left, top), QPoint(right - 1, pane.plotBottom - 2)),
                             probeLossBrush);
        }
        left = std::max(left, right);
    }
}

void ResultGraph::DrawLatencyCurves(QPainter& painter, const GraphLayout& layout,
                                    const TestResult& record, uint16_t testSeconds) const {
    if (testSeconds == 0) {
        return;
    }
    const GraphGeometry& g = layout.latency;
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
    if (label.lossScale) {
        painter.setFont(lossScaleFont);
        painter.setPen(kProbeLossColour);
    } else if (label.small) {
        painter.setFont(lossScaleFont);
        painter.setPen(kTextColour);
    } else {
        painter.setFont(label.title ? titleFont : labelFont);
        painter.setPen(kTextColour);
    }
    painter.drawText(label.box, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, label.text);
}

void ResultGraph::DrawCurves(QPainter& painter, const GraphGeometry& geometry,
                             const TestResult& record, uint16_t testSeconds, int32_t scale) const {
    if (testSeconds == 0) {
        return;
    }
    DrawSamples(painter, geometry, record.download, downloadPen, testSeconds, scale);
    DrawSamples(painter, geometry, record.upload, uploadPen, testSeconds, scale);
}

void ResultGraph::DrawOverlays(QPainter& painter, const GraphGeometry& geometry,
                               const std::vector<GraphOverlay>& overlays, uint16_t testSeconds,
                               int32_t scale) const {
    if (testSeconds == 0) {
        return;
    }
    for (std::size_t row = 0; row < overlays.size() && row < kMaxOverlays; ++row) {
        const OverlayStyle& style = OverlayStyleOf(overlays[row].slot);
        const TestResult& record = overlays[row].record;
        DrawSamples(painter, geometry, record.download, OverlayPen(style.download, style.dashes),
                    testSeconds, scale);
        DrawSamples(painter, geometry, record.upload, OverlayPen(style.upload, style.dashes),
                    testSeconds, scale);
    }
}

void ResultGraph::DrawOverlayLegend(QPainter& painter, const GraphGeometry& geometry,
                                    const std::vector<GraphOverlay>& overlays,
                                    const QString& shownLabel) const {
    const OverlayLegend legend = OverlayLegend::Layout(geometry, overlays, shownLabel);
    if (legend.entries.empty()) {
        return;
    }
    painter.fillRect(legend.box, backgroundBrush);
    painter.setFont(OverlayLegend::Font());
    for (const OverlayLegendEntry& entry : legend.entries) {
        const OverlayStyle& style = OverlayStyleOf(entry.slot);
        const Qt::PenStyle dashes = entry.shown ? Qt::SolidLine : style.dashes;
        for (const auto& [line, colour] :
             {std::pair{entry.downloadLine, entry.shown ? kDownloadColour : style.download},
              {entry.uploadLine, entry.shown ? kUploadColour : style.upload}}) {
            painter.setPen(OverlayPen(colour, dashes));
            painter.drawLine(line.left(), line.center().y(), line.right(), line.center().y());
        }
        painter.setPen(kTextColour);
        painter.drawText(entry.textBox, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         entry.text);
    }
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
