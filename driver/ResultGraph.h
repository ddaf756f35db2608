// Public within the driver. Draws one result record as a graph, off-screen,
// and computes the averages record.
#pragma once

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPen>
#include <QRect>
#include <QSize>
#include <QString>
#include <cstdint>
#include <vector>

#include "GraphOverlay.h"
#include "TestResult.h"

class QPainter;

// Pixel geometry of the graph area and its plot, from the main window's
// outer size W x H.
struct GraphGeometry {
    int graphWidth = 0;
    int graphHeight = 0;
    int plotLeft = 60;
    int plotTop = 50;
    int plotRight = 0;
    int plotBottom = 0;
    int plotWidth = 0;
    int plotHeight = 0;

    static GraphGeometry FromWindow(int windowWidth, int windowHeight);
    // The window's outer size whose graph area has the given size.
    static QSize WindowSizeFor(const QSize& graphArea);
    // What the window's outer size holds beside the graph area.
    static constexpr int kWindowOutsideWidth = 267;
    static constexpr int kWindowOutsideHeight = 90;

    // False when the area is too small for a plot (the plot rectangle would
    // be empty or inverted); such an area shows only its background.
    bool HasPlot() const;
};

// One text of a graph and the box it is drawn into (clipped to the box).
struct GraphLabel {
    QString text;
    QRect box;
    bool title = false;      // title font instead of the label font
    bool lossScale = false;  // the probe loss' scale: small, in the loss colour
    bool small = false;      // small, in the text colour (the grade)
};

// Where the parts of one graph go; Render draws exactly this.
struct GraphLayout {
    // The rate pane: the window's geometry, with the plot's left edge moved
    // right when the value labels need a wider column (six digits and more),
    // and for a record with latency its bottom raised above the latency pane.
    // The legend and the title keep the window's geometry.
    GraphGeometry plot;
    std::vector<int> gridRows;      // y of each horizontal grid line of the rates
    std::vector<int> ticks;         // x of each time tick
    int ticksY = 0;                 // the lowest pane's bottom, where the ticks hang
    std::vector<GraphLabel> texts;  // in drawing order
    // The plot bottom the legend rows count from: the window's, or for a
    // record with latency 20 pixels above it, which makes room for a
    // second legend row below the first.
    int legendBottom = 0;
    // A record with latency curves: a pane of its own below the rates, on
    // the same time axis (same left and right edges), with its own value
    // axis in ms whose top stands for latencyTop; grid lines at its ticks.
    bool latencyAxis = false;
    GraphGeometry latency;
    float latencyTop = 0.0f;
    std::vector<int> latencyGridRows;
    // Probe loss in some second: bars in the latency pane, its full height
    // 100 %.
    bool probeLoss = false;
};

class ResultGraph {
  public:
    ResultGraph();  // pens, brushes and fonts, made once

    // The whole graph area as an image of |graphWidth| x |graphHeight|
    // (empty for a zero-sized area).
    QImage Render(const GraphGeometry& geometry, const TestResult& record,
                  uint16_t testSeconds) const;
    // The same graph with past series' records of the same test drawn over
    // its curves, each in its overlay style, named in a legend under all
    // curves after a row naming the series shown (`shownLabel`); the axes
    // hold every curve. Without overlays the image is the one above. With
    // the series' idle median, a record with latency gets its bufferbloat
    // grade as a small text above the latency pane's right corner.
    QImage Render(const GraphGeometry& geometry, const TestResult& record, uint16_t testSeconds,
                  const std::vector<GraphOverlay>& overlays, const QString& shownLabel = {},
                  SecondFigure idleMedianMs = {}) const;

    // Grid lines, ticks and texts of a graph; empty when the area has no plot.
    static GraphLayout Layout(const GraphGeometry& geometry, const TestResult& record,
                              uint16_t testSeconds);
    static GraphLayout Layout(const GraphGeometry& geometry, const TestResult& record,
                              uint16_t testSeconds, const std::vector<GraphOverlay>& overlays,
                              SecondFigure idleMedianMs = {});

    // The font of every text but the title.
    static QFont LabelFont();
    // The smallest graph area in which the legend shows whole and the value
    // labels keep clear of each other.
    static QSize SmallestReadableArea();

    // The x of sample k (from 0) and the y of value v on the plot, whose top
    // stands for 1.25 x `scale`. A graph's scale is the largest sample it
    // shows (LargestSample), whatever max the record holds: a file may hold
    // a max that its samples never reached.
    static int SampleX(const GraphGeometry& geometry, std::size_t k, uint16_t testSeconds);
    static int ValueY(const GraphGeometry& geometry, int32_t value, int32_t scale);
    // The y of a latency of `ms` on a pane whose top stands for `top` ms.
    static int LatencyY(const GraphGeometry& pane, float ms, float top);
    // Whether the record's graph has the latency pane: it holds latency
    // under load or flow round-trip times (seconds with no figure count).
    static bool ShowsLatency(const TestResult& record);
    // Whether some second of the record lost probes.
    static bool ShowsProbeLoss(const TestResult& record);

    static constexpr QColor kTextColour{200, 200, 200};
    static constexpr QColor kBackgroundColour{128, 128, 128};
    static constexpr QColor kFrameColour{200, 200, 200};
    static constexpr QColor kGridColour{64, 64, 64};
    static constexpr QColor kDownloadColour{64, 192, 64};
    static constexpr QColor kUploadColour{64, 64, 192};
    static constexpr QColor kLatencyColour{240, 144, 32};
    static constexpr QColor kFlowRttColour{208, 64, 176};
    static constexpr QColor kProbeLossColour{224, 40, 40};

  private:
    void DrawCurves(QPainter& painter, const GraphGeometry& geometry, const TestResult& record,
                    uint16_t testSeconds, int32_t scale) const;
    void DrawOverlays(QPainter& painter, const GraphGeometry& geometry,
                      const std::vector<GraphOverlay>& overlays, uint16_t testSeconds,
                      int32_t scale) const;
    void DrawOverlayLegend(QPainter& painter, const GraphGeometry& geometry,
                           const std::vector<GraphOverlay>& overlays,
                           const QString& shownLabel) const;
    void DrawLatencyPane(QPainter& painter, const GraphLayout& layout) const;
    void DrawProbeLoss(QPainter& painter, const GraphLayout& layout, const TestResult& record,
                       uint16_t testSeconds) const;
    void DrawLatencyCurves(QPainter& painter, const GraphLayout& layout, const TestResult& record,
                           uint16_t testSeconds) const;
    void DrawLabel(QPainter& painter, const GraphLabel& label) const;

    QPen framePen;
    QPen gridPen;
    QPen downloadPen;
    QPen uploadPen;
    QPen latencyPen;
    QPen flowRttPen;
    QBrush backgroundBrush;
    QBrush downloadBrush;
    QBrush uploadBrush;
    QBrush latencyBrush;
    QBrush flowRttBrush;
    QBrush probeLossBrush;
    QFont titleFont;
    QFont labelFont;
    QFont lossScaleFont;
};

// Rebuilds results[0] from tests 1 to 6: per second, the mean of the samples
// that exist; results[0].max is the largest of those means.
void ComputeAverages(TestResults& results, uint16_t testSeconds);
