// The result graphs as a person sees them: rendered off-screen and checked
// by the colours of their pixels.
#include <unistd.h>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "GraphExport.h"
#include "ResultGraph.h"

namespace {

// A window of 662 x 465 gives a graph area of 395 x 375 and the plot
// (60, 50)-(360, 300): 300 pixels wide, 250 high.
constexpr int kWindowWidth = 662;
constexpr int kWindowHeight = 465;
constexpr int kPlotLeft = 60;
constexpr int kPlotTop = 50;
constexpr int kPlotRight = 360;
constexpr int kPlotBottom = 300;

bool Is(const QImage& image, int x, int y, QColor colour) {
    return image.pixelColor(x, y) == colour;
}

int Count(const QImage& image, const QRect& area, QColor colour) {
    const QRect inside = area.intersected(image.rect());
    int n = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            n += Is(image, x, y, colour) ? 1 : 0;
        }
    }
    return n;
}

// Pixels of the colour inside a pane's frame.
int PaneCount(const QImage& image, const GraphGeometry& pane, QColor colour) {
    return Count(image, QRect(pane.plotLeft, pane.plotTop, pane.plotWidth, pane.plotHeight),
                 colour);
}

// Text is drawn smoothed, so its pixels are shades between the background
// and the text colour; "bright" means clearly nearer the text colour.
int CountBright(const QImage& image, const QRect& area) {
    const QRect inside = area.intersected(image.rect());
    int n = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            n += (c.red() > 170 && c.red() == c.green() && c.green() == c.blue()) ? 1 : 0;
        }
    }
    return n;
}

// Rows of column x that hold the colour, top to bottom.
std::vector<int> RowsOf(const QImage& image, int x, QColor colour) {
    std::vector<int> rows;
    for (int y = 0; y < image.height(); ++y) {
        if (Is(image, x, y, colour)) {
            rows.push_back(y);
        }
    }
    return rows;
}

// Curve pixels outside the two legend boxes.
int CurvePixels(const QImage& image, QColor colour) {
    const QRect legend(kPlotLeft, kPlotBottom + 40, 211, 10);
    return Count(image, image.rect(), colour) - Count(image, legend, colour);
}

TestResult Record(std::string name, std::vector<int32_t> download, std::vector<int32_t> upload,
                  int32_t max) {
    return TestResult{std::move(name), std::move(download), std::move(upload), max, {}, {}};
}

// The time axis' unit: the text "s" in the row of the time labels.
const GraphLabel* TimeUnit(const GraphLayout& layout) {
    for (const GraphLabel& label : layout.texts) {
        if (label.text == "s" && label.box.top() == layout.ticksY + 7)
            return &label;
    }
    return nullptr;
}

// Pixels of `a` and `b` that differ outside `left`, with the first of them.
int DifferencesOutside(const QImage& a, const QImage& b, const QRect& left, QPoint* first) {
    int differences = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (left.contains(x, y) || a.pixel(x, y) == b.pixel(x, y))
                continue;
            if (differences++ == 0)
                *first = QPoint(x, y);
        }
    }
    return differences;
}

TEST(GraphGeometryTest, FollowsTheWindowSize) {
    const GraphGeometry g = GraphGeometry::FromWindow(kWindowWidth, kWindowHeight);
    EXPECT_EQ(g.graphWidth, 395);
    EXPECT_EQ(g.graphHeight, 375);
    EXPECT_EQ(g.plotLeft, kPlotLeft);
    EXPECT_EQ(g.plotTop, kPlotTop);
    EXPECT_EQ(g.plotRight, kPlotRight);
    EXPECT_EQ(g.plotBottom, kPlotBottom);
    EXPECT_EQ(g.plotWidth, 300);
    EXPECT_EQ(g.plotHeight, 250);
    EXPECT_TRUE(g.HasPlot());

    // Too small: the widths are magnitudes, the plot rectangle is inverted.
    const GraphGeometry tiny = GraphGeometry::FromWindow(300, 150);
    EXPECT_EQ(tiny.graphWidth, 33);
    EXPECT_EQ(tiny.graphHeight, 60);
    EXPECT_EQ(tiny.plotRight, -2);
    EXPECT_EQ(tiny.plotBottom, -15);
    EXPECT_EQ(tiny.plotWidth, 62);
    EXPECT_EQ(tiny.plotHeight, 65);
    EXPECT_FALSE(tiny.HasPlot());
}

class ResultGraphTest : public ::testing::Test {
  protected:
    QImage Render(const TestResult& record, uint16_t testSeconds) const {
        return graph.Render(geometry, record, testSeconds);
    }

    ResultGraph graph;
    GraphGeometry geometry = GraphGeometry::FromWindow(kWindowWidth, kWindowHeight);
};

TEST_F(ResultGraphTest, DrawsTheAreaFrameAndLegend) {
    const QImage image = Render(Record("TCP - Upload test", {}, {}, 0), 30);
    ASSERT_EQ(image.size(), QSize(395, 375));
    EXPECT_TRUE(Is(image, 0, 0, Qt::black));  // the area's thin border
    EXPECT_TRUE(Is(image, 30, 30, ResultGraph::kBackgroundColour));
    // Frame: left and top edges on the plot's first pixels, right and bottom
    // edges just inside plotRight and plotBottom.
    EXPECT_TRUE(Is(image, kPlotLeft, 150, ResultGraph::kFrameColour));
    EXPECT_TRUE(Is(image, kPlotRight - 1, 150, ResultGraph::kFrameColour));
    EXPECT_TRUE(Is(image, 200, kPlotTop, ResultGraph::kFrameColour));
    EXPECT_TRUE(Is(image, 200, kPlotBottom - 1, ResultGraph::kFrameColour));
    EXPECT_TRUE(Is(image, 200, 120, ResultGraph::kBackgroundColour));
    // Legend boxes filled in the curve colours.
    EXPECT_TRUE(Is(image, kPlotLeft + 10, kPlotBottom + 45, ResultGraph::kDownloadColour));
    EXPECT_TRUE(Is(image, kPlotLeft + 200, kPlotBottom + 45, ResultGraph::kUploadColour));
    // The title is visible where it belongs.
    EXPECT_GT(CountBright(image, QRect(kPlotLeft, 10, 200, 30)), 50);
}

TEST_F(ResultGraphTest, LegendAndTitleTexts) {
    const GraphLayout layout =
        ResultGraph::Layout(geometry, Record("UDP - Upload test", {}, {}, 0), 30);
    ASSERT_GE(layout.texts.size(), 3u);
    const GraphLabel& download = layout.texts[layout.texts.size() - 3];
    const GraphLabel& upload = layout.texts[layout.texts.size() - 2];
    const GraphLabel& title = layout.texts.back();
    EXPECT_EQ(download.text, "Download (KB/s)");
    EXPECT_EQ(download.box.topLeft(), QPoint(kPlotLeft + 30, kPlotBottom + 36));
    EXPECT_EQ(upload.text, "Upload (KB/s)");
    EXPECT_EQ(upload.box.topLeft(), QPoint(kPlotLeft + 220, kPlotBottom + 36));
    EXPECT_EQ(title.text, "UDP - Upload test");
    EXPECT_EQ(title.box.topLeft(), QPoint(kPlotLeft, 10));
    EXPECT_TRUE(title.title);

    // A text holds at most 255 characters, as the window system's did.
    const GraphLayout longName =
        ResultGraph::Layout(geometry, Record(std::string(300, 'n'), {}, {}, 0), 30);
    EXPECT_EQ(longName.texts.back().text, QString(255, 'n'));
}

TEST_F(ResultGraphTest, RecordWithMax40PutsASampleOf40AtFourFifthsOfThePlot) {
    // 80 % of 250 pixels above the bottom.
    EXPECT_EQ(ResultGraph::ValueY(geometry, 40, 40), kPlotBottom - 200);
    EXPECT_EQ(ResultGraph::ValueY(geometry, 20, 40), kPlotBottom - 100);
    EXPECT_EQ(ResultGraph::ValueY(geometry, 0, 40), kPlotBottom);

    // Download 10, 40, 20 then flat at 40; upload flat at 30. Samples lie
    // 10 pixels apart, the first at plotLeft + 10.
    std::vector<int32_t> download{10, 40, 20};
    download.resize(30, 40);
    const QImage image = Render(Record("t", download, std::vector<int32_t>(30, 30), 40), 30);

    const auto near = [&](int x, int y, QColor colour) {
        return Count(image, QRect(x - 1, y - 1, 3, 3), colour) > 0;
    };
    EXPECT_TRUE(near(70, 250, ResultGraph::kDownloadColour));          // 10
    EXPECT_TRUE(near(80, 100, ResultGraph::kDownloadColour));          // 40
    EXPECT_TRUE(near(90, 200, ResultGraph::kDownloadColour));          // 20
    EXPECT_TRUE(near(65, 275, ResultGraph::kDownloadColour));          // rising from the origin
    EXPECT_TRUE(near(kPlotRight, 100, ResultGraph::kDownloadColour));  // the last sample

    // Between samples on the flat stretches, each curve is a 2-pixel line at
    // its height and nowhere else in that column.
    for (const int x : {205, 300, 355}) {
        const std::vector<int> down = RowsOf(image, x, ResultGraph::kDownloadColour);
        ASSERT_FALSE(down.empty()) << x;
        EXPECT_GE(down.front(), 99) << x;
        EXPECT_LE(down.back(), 101) << x;
        const std::vector<int> up = RowsOf(image, x, ResultGraph::kUploadColour);
        ASSERT_FALSE(up.empty()) << x;
        EXPECT_GE(up.front(), 149) << x;
        EXPECT_LE(up.back(), 151) << x;
    }
    // Nothing beyond the last sample.
    EXPECT_EQ(Count(image, QRect(kPlotRight + 3, 0, 30, 375), ResultGraph::kDownloadColour), 0);
}

TEST_F(ResultGraphTest, SampleXEndsAFullTestOnTheRightEdge) {
    EXPECT_EQ(ResultGraph::SampleX(geometry, 0, 30), 70);
    EXPECT_EQ(ResultGraph::SampleX(geometry, 29, 30), kPlotRight);
    // Steps that are not whole pixels still end on the edge.
    EXPECT_EQ(ResultGraph::SampleX(geometry, 6, 7), kPlotRight);
    EXPECT_EQ(ResultGraph::SampleX(geometry, 0, 7), 102);  // 60 + 42.86
}

TEST_F(ResultGraphTest, TicksEveryFiveSecondsOnA300PixelPlot) {
    const QImage image = Render(Record("t", {}, {}, 0), 30);
    const std::vector<int> expected{110, 160, 210, 260, 310, 360};

    std::vector<int> seen;
    // Right of the bottom "0" label, along the rows of the ticks.
    for (int x = kPlotLeft + 1; x < image.width() - 1; ++x) {
        if (Is(image, x, kPlotBottom + 2, ResultGraph::kFrameColour)) {
            seen.push_back(x);
        }
    }
    EXPECT_EQ(seen, expected);
    for (const int x : expected) {
        EXPECT_TRUE(Is(image, x, kPlotBottom, ResultGraph::kFrameColour));
        EXPECT_TRUE(Is(image, x, kPlotBottom + 4, ResultGraph::kFrameColour));
        EXPECT_FALSE(Is(image, x, kPlotBottom + 5, ResultGraph::kFrameColour));
    }

    const GraphLayout layout = ResultGraph::Layout(geometry, Record("t", {}, {}, 0), 30);
    EXPECT_EQ(layout.ticks, expected);
    std::vector<QString> labels;
    for (const GraphLabel& label : layout.texts) {
        if (label.box.top() == kPlotBottom + 7 && label.text != "s") {
            labels.push_back(label.text);
            EXPECT_EQ(label.box.left(), expected[labels.size() - 1] - 4);
            EXPECT_GT(CountBright(image, label.box), 0) << label.text.toStdString();
        }
    }
    EXPECT_EQ(labels, (std::vector<QString>{"5", "10", "15", "20", "25", "30"}));
    // The unit after the last label, inside the graph area.
    const GraphLabel* unit = TimeUnit(layout);
    ASSERT_NE(unit, nullptr);
    const QFontMetrics metrics(ResultGraph::LabelFont());
    EXPECT_EQ(unit->box.left(), expected.back() - 4 + metrics.horizontalAdvance("30 "));
    EXPECT_LE(unit->box.left() + metrics.horizontalAdvance("s"), image.width());
    EXPECT_GT(CountBright(image, unit->box), 0);
}

TEST_F(ResultGraphTest, NoTicksOrCurvesForZeroSeconds) {
    const QImage image = Render(Record("t", {10, 20}, {30}, 30), 0);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(Count(image, QRect(kPlotLeft + 1, kPlotBottom, 333, 5), ResultGraph::kFrameColour),
              0);
    EXPECT_EQ(CurvePixels(image, ResultGraph::kDownloadColour), 0);
    EXPECT_EQ(CurvePixels(image, ResultGraph::kUploadColour), 0);
    EXPECT_TRUE(ResultGraph::Layout(geometry, Record("t", {}, {}, 0), 0).ticks.empty());
    // The rest of the graph is still there.
    EXPECT_TRUE(Is(image, kPlotLeft, 150, ResultGraph::kFrameColour));
}

TEST_F(ResultGraphTest, RecordWithoutSamplesHasNoCurve) {
    const QImage image = Render(Record("UDP - Download test", {}, {}, 0), 30);
    EXPECT_EQ(CurvePixels(image, ResultGraph::kDownloadColour), 0);
    EXPECT_EQ(CurvePixels(image, ResultGraph::kUploadColour), 0);
}

// The graph's scale is the largest sample drawn, whatever max the record
// holds: a stand-in sample replaced later, or a file written while one stood,
// must not squash the curves (nor let them run off the top).
struct ScaleCase {
    const char* name;
    std::vector<int32_t> download;
    std::vector<int32_t> upload;
    int32_t storedMax;
    QString topLabel;  // 1.25 x the largest sample
};

class GraphScaleTest : public ResultGraphTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(GraphScaleTest, TheLargestSampleLiesAtFourFifthsOfThePlot) {
    const ScaleCase& c = GetParam();
    const TestResult record = Record("t", c.download, c.upload, c.storedMax);
    const QImage image = Render(record, 30);
    // The highest curve pixel, either colour, outside the legend: the largest
    // sample at 80 % of 250 pixels above the bottom, drawn 2 pixels wide.
    int highest = image.height();
    for (const QColor colour : {ResultGraph::kDownloadColour, ResultGraph::kUploadColour}) {
        for (int x = kPlotLeft; x <= kPlotRight; ++x) {
            const std::vector<int> rows = RowsOf(image, x, colour);
            if (!rows.empty() && rows.front() < kPlotBottom + 30)
                highest = std::min(highest, rows.front());
        }
    }
    EXPECT_GE(highest, kPlotBottom - 201);
    EXPECT_LE(highest, kPlotBottom - 199);
    const GraphLayout layout = ResultGraph::Layout(geometry, record, 30);
    ASSERT_FALSE(layout.texts.empty());
    EXPECT_EQ(layout.texts.front().text, c.topLabel);
}

INSTANTIATE_TEST_SUITE_P(
    Records, GraphScaleTest,
    ::testing::Values(ScaleCase{"MaxZero", {5, 500, 50}, {}, 0, "  625"},
                      ScaleCase{"StandInMaxReplaced", {}, {11000, 11200, 10900}, 398614, "14000"},
                      ScaleCase{"MaxBelowTheSamples", {1000}, {}, 10, " 1250"},
                      ScaleCase{"LargestInUpload", {40, 20}, {80, 10}, 40, "  100"}),
    [](const ::testing::TestParamInfo<ScaleCase>& info) { return std::string(info.param.name); });

struct LabelCase {
    const char* name;
    int32_t max;
    std::vector<QString> values;  // top to bottom, then the bottom "0"
};

class ValueLabelTest : public ResultGraphTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(ValueLabelTest, LabelsFiveRowsFromTheTop) {
    const LabelCase& c = GetParam();
    const TestResult record = Record("t", {c.max}, {}, c.max);
    const GraphLayout layout = ResultGraph::Layout(geometry, record, 30);
    const QImage image = Render(record, 30);

    EXPECT_EQ(layout.gridRows, (std::vector<int>{100, 150, 200, 250}));
    ASSERT_GE(layout.texts.size(), c.values.size());
    const std::vector<QPoint> corners{{6, 42}, {6, 92}, {6, 142}, {6, 192}, {6, 242}, {46, 292}};
    for (std::size_t i = 0; i < c.values.size(); ++i) {
        const GraphLabel& label = layout.texts[i];
        EXPECT_EQ(label.text, c.values[i]) << i;
        EXPECT_EQ(label.box.topLeft(), corners[i]) << i;
        EXPECT_FALSE(label.title);
        EXPECT_GT(CountBright(image, label.box), 0) << i;
    }

    // The grid lines are dotted: a good share of each row, but not all.
    for (const int y : layout.gridRows) {
        const int dots = Count(image, QRect(kPlotLeft + 1, y, 297, 1), ResultGraph::kGridColour);
        EXPECT_GT(dots, 297 / 4) << y;
        EXPECT_LT(dots, 297 * 3 / 4) << y;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, ValueLabelTest,
    ::testing::Values(LabelCase{"Max40", 40, {"   50", "   40", "   30", "   20", "   10", "0"}},
                      LabelCase{"Max0", 0, {"    0", "    0", "    0", "    0", "    0", "0"}},
                      LabelCase{
                          "Max12000", 12000, {"15000", "12000", " 9000", " 6000", " 3000", "0"}}),
    [](const ::testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.name); });

// Every value label, however many digits it has, ends left of the plot's
// frame: no text pixel lies on the frame or inside the plot in its rows, and
// the labels line up on the right.
class WideValueLabelTest : public ResultGraphTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(WideValueLabelTest, EndBeforeThePlotFrame) {
    const int32_t largest = GetParam();
    const TestResult record = Record("t", {largest / 2, largest}, {largest / 3}, largest);
    const QImage image = Render(record, 30);
    const GraphLayout layout = ResultGraph::Layout(geometry, record, 30);
    ASSERT_EQ(layout.gridRows.size(), 4u);

    // The frame's left edge: the first frame-coloured pixel of a row between
    // two labels, halfway between the top and the first grid line.
    const int between = (kPlotTop + layout.gridRows.front()) / 2;
    int frameLeft = 0;
    while (frameLeft < image.width() && !Is(image, frameLeft, between, ResultGraph::kFrameColour))
        ++frameLeft;
    ASSERT_LT(frameLeft, kPlotRight);

    const QFontMetrics metrics(ResultGraph::LabelFont());
    const std::size_t valueLabels = layout.gridRows.size() + 1;
    for (std::size_t i = 0; i < valueLabels; ++i) {
        const GraphLabel& label = layout.texts[i];
        EXPECT_EQ(label.text.size(), layout.texts[0].text.size()) << label.text.toStdString();
        EXPECT_LT(label.box.left() + metrics.horizontalAdvance(label.text), frameLeft)
            << label.text.toStdString();
        // Text pixels on the frame or just inside it, away from its top and
        // bottom edges (which are of the text's colour).
        int onThePlot = 0;
        for (int y = label.box.top(); y < label.box.top() + 16; ++y) {
            if (y != layout.plot.plotTop && y != layout.plot.plotBottom - 1)
                onThePlot += CountBright(image, QRect(frameLeft + 1, y, 12, 1));
        }
        EXPECT_EQ(onThePlot, 0) << label.text.toStdString() << " runs into the plot";
    }
    EXPECT_EQ(layout.plot.plotLeft, frameLeft);
    EXPECT_EQ(layout.plot.plotRight, kPlotRight) << "the plot keeps its right edge";
}

INSTANTIATE_TEST_SUITE_P(Scales, WideValueLabelTest,
                         ::testing::Values(40, 79999, 80000, 398614, 11000000,
                                           std::numeric_limits<int32_t>::max()));

TEST_F(ResultGraphTest, ExtremeSamplesDrawWithoutHarm) {
    // A loaded file may hold extreme values, and a max that does not match.
    const int32_t most = std::numeric_limits<int32_t>::max();
    const int32_t least = std::numeric_limits<int32_t>::min();
    for (const int32_t max : {1, least, most}) {
        const QImage image = Render(Record("t", {most, least, 0}, {least, most}, max), 1);
        EXPECT_EQ(image.size(), QSize(395, 375)) << max;
    }
    std::vector<int32_t> many(100000, 7);
    EXPECT_EQ(Render(Record("t", many, many, 7), 3).size(), QSize(395, 375));

    // Latency figures of a damaged store or file: huge, negative, not a
    // number; losses beyond 100 % or below 0; more seconds than the axis.
    TestResult latency = Record("t", {10, 20}, {}, 20);
    const float huge = std::numeric_limits<float>::max();
    latency.latency.medianMs = {huge, -5.0f, std::nanf(""), std::numeric_limits<float>::infinity()};
    latency.latency.flowRttMs = {1e-30f, 0.0f};
    latency.latency.probeLossPercent = {1e9f, -1.0f, std::nanf(""), 50.0f, 50.0f};
    EXPECT_EQ(Render(latency, 2).size(), QSize(395, 375));
    latency.latency.medianMs = {250.0f, -5.0f, std::nanf(""), 100.0f};
    const QImage image = Render(latency, 2);
    const GraphLayout layout = ResultGraph::Layout(geometry, latency, 2);
    ASSERT_TRUE(layout.latency.HasPlot());
    // The bars stay inside the pane's frame (the legend's swatch and the
    // scale's text apart).
    const GraphGeometry& pane = layout.latency;
    const auto scale = std::find_if(layout.texts.begin(), layout.texts.end(),
                                    [](const GraphLabel& label) { return label.lossScale; });
    ASSERT_NE(scale, layout.texts.end());
    const QRect inside(pane.plotLeft + 1, pane.plotTop + 1, pane.plotWidth - 2,
                       pane.plotHeight - 2);
    const QRect swatch(kPlotLeft + 190, layout.legendBottom + 60, 20, 10);
    EXPECT_GT(Count(image, inside, ResultGraph::kProbeLossColour), 0);

    EXPECT_EQ(Count(image, image.rect(), ResultGraph::kProbeLossColour) -
                  Count(image, swatch, ResultGraph::kProbeLossColour) -
                  Count(image, scale->box, ResultGraph::kProbeLossColour),
              Count(image, inside, ResultGraph::kProbeLossColour));
}

struct TinyCase {
    const char* name;
    int windowWidth;
    int windowHeight;
    QSize size;
    bool plot;
};

class TinyWindowTest : public ResultGraphTest, public ::testing::WithParamInterface<TinyCase> {};

TEST_P(TinyWindowTest, DrawsOnlyWhatFits) {
    const TinyCase& c = GetParam();
    const GraphGeometry g = GraphGeometry::FromWindow(c.windowWidth, c.windowHeight);
    const TestResult record = Record("TCP - Upload/Download test", {1, 2, 3}, {3, 2, 1}, 3);
    const QImage image = graph.Render(g, record, 30);
    ASSERT_EQ(image.size(), c.size);
    if (image.isNull()) {
        return;
    }
    const int plain = Count(image, image.rect(), Qt::black) +
                      Count(image, image.rect(), ResultGraph::kBackgroundColour);
    const int all = image.width() * image.height();
    if (c.plot) {
        EXPECT_LT(plain, all);
    } else {
        EXPECT_EQ(plain, all);
        EXPECT_TRUE(ResultGraph::Layout(g, record, 30).texts.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TinyWindowTest,
    ::testing::Values(TinyCase{"NoArea", 267, 90, QSize(0, 0), false},
                      TinyCase{"OnePixel", 268, 91, QSize(1, 1), false},
                      TinyCase{"Narrow", 300, 150, QSize(33, 60), false},
                      TinyCase{"NegativeArea", 150, 40, QSize(117, 50), false},
                      TinyCase{"PlotOfNoWidth", 362, 400, QSize(95, 310), false},
                      TinyCase{"PlotOfNoHeight", 600, 215, QSize(333, 125), false},
                      TinyCase{"SmallestPlot", 363, 216, QSize(96, 126), true}),
    [](const ::testing::TestParamInfo<TinyCase>& info) { return std::string(info.param.name); });

// Past series drawn over the graph of the series shown.
struct OverlayCase {
    const char* name;
    std::size_t overlays;
};

// Columns of the rows around y, from x0 to x1, in which the colour shows.
double Coverage(const QImage& image, int y, int x0, int x1, QColor colour) {
    int covered = 0;
    for (int x = x0; x <= x1; ++x)
        covered += Count(image, QRect(x, y - 2, 1, 5), colour) > 0 ? 1 : 0;
    return static_cast<double>(covered) / (x1 - x0 + 1);
}

class OverlayTest : public ResultGraphTest, public ::testing::WithParamInterface<OverlayCase> {
  protected:
    // The series shown: download flat at 40 (y 100), upload flat at 4 (y 280).
    // Overlay i: download flat at 36 - 8i, upload at 34 - 8i, so that every
    // curve has its own rows: y = 300 - 5 x value.
    static std::vector<GraphOverlay> Overlays(std::size_t count) {
        std::vector<GraphOverlay> overlays;
        for (std::size_t i = 0; i < count; ++i) {
            const auto down = static_cast<int32_t>(36 - 8 * i);
            const auto up = static_cast<int32_t>(34 - 8 * i);
            overlays.push_back(
                {QStringLiteral("2026-12-0%1 10:00 node-%1").arg(i + 1),
                 Record("t", std::vector<int32_t>(30, down), std::vector<int32_t>(30, up), down),
                 i});
        }
        return overlays;
    }
    static TestResult Shown() {
        return Record("t", std::vector<int32_t>(30, 40), std::vector<int32_t>(30, 4), 40);
    }
};

TEST_P(OverlayTest, EachOverlayHasItsOwnDashesShadesAndLegendEntry) {
    const std::vector<GraphOverlay> overlays = Overlays(GetParam().overlays);
    const QString shownLabel = QStringLiteral("2026-12-09 10:00 node-0");
    const QImage image = graph.Render(geometry, Shown(), 30, overlays, shownLabel);
    const OverlayLegend legend = OverlayLegend::Layout(geometry, overlays, shownLabel);
    ASSERT_EQ(legend.entries.size(), overlays.size() + 1);
    // The first row names the series shown, with its own solid colours.
    const OverlayLegendEntry& shown = legend.entries.front();
    EXPECT_TRUE(shown.shown);
    EXPECT_EQ(shown.text, "Shown: " + shownLabel);
    EXPECT_GE(Count(image, shown.downloadLine, ResultGraph::kDownloadColour), 17);
    EXPECT_GE(Count(image, shown.uploadLine, ResultGraph::kUploadColour), 17);
    EXPECT_GT(CountBright(image, shown.textBox), 20);

    std::set<QRgb> shades;
    std::set<Qt::PenStyle> dashes;
    for (std::size_t slot = 0; slot < overlays.size(); ++slot) {
        const OverlayStyle& style = OverlayStyleOf(slot);
        shades.insert(style.download.rgb());
        shades.insert(style.upload.rgb());
        dashes.insert(style.dashes);
        const int downY = 300 - 5 * overlays[slot].record.download.front();
        const int upY = 300 - 5 * overlays[slot].record.upload.front();
        // Dashed: a good share of the row, not all of it; and in no other row.
        for (const auto& [y, colour] : {std::pair{downY, style.download}, {upY, style.upload}}) {
            const double covered = Coverage(image, y, 80, kPlotRight - 5, colour);
            EXPECT_GT(covered, 0.2) << slot << " at " << y;
            EXPECT_LT(covered, 0.8) << slot << " at " << y << " is not dashed";
            const QRect above(80, kPlotTop + 1, 200, y - 3 - kPlotTop);
            EXPECT_EQ(
                Count(image, above, colour) - Count(image, above.intersected(legend.box), colour),
                0)
                << slot << " above its row, outside the legend";
        }
        // Its legend entry: both lines in its shades, its label in the text.
        const OverlayLegendEntry& entry = legend.entries[slot + 1];
        EXPECT_FALSE(entry.shown);
        EXPECT_EQ(entry.slot, slot);
        EXPECT_EQ(entry.text, overlays[slot].label);
        EXPECT_GT(Count(image, entry.downloadLine, style.download), 0) << slot;
        EXPECT_GT(Count(image, entry.uploadLine, style.upload), 0) << slot;
        EXPECT_GT(CountBright(image, entry.textBox), 20) << slot;
        EXPECT_TRUE(legend.box.contains(entry.textBox.topLeft())) << slot;
    }
    EXPECT_EQ(shades.size(), 2 * overlays.size()) << "two overlays share a shade";
    EXPECT_EQ(dashes.size(), overlays.size()) << "two overlays share a dash pattern";
    for (const QColor colour :
         {ResultGraph::kDownloadColour, ResultGraph::kUploadColour, ResultGraph::kTextColour,
          ResultGraph::kBackgroundColour, ResultGraph::kGridColour, ResultGraph::kFrameColour,
          ResultGraph::kLatencyColour, ResultGraph::kFlowRttColour, ResultGraph::kProbeLossColour,
          QColor(Qt::black)}) {
        EXPECT_EQ(shades.count(colour.rgb()), 0u) << "a shade is one of the graph's own colours";
    }
    // The series shown keeps its solid curves over the overlays.
    EXPECT_GT(Coverage(image, 100, 80, kPlotRight - 5, ResultGraph::kDownloadColour), 0.95);
    EXPECT_GT(Coverage(image, 280, 80, kPlotRight - 5, ResultGraph::kUploadColour), 0.95);
}

INSTANTIATE_TEST_SUITE_P(Counts, OverlayTest,
                         ::testing::Values(OverlayCase{"One", 1}, OverlayCase{"Two", 2},
                                           OverlayCase{"Four", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResultGraphTest, AFifthOverlayIsNotDrawn) {
    std::vector<GraphOverlay> overlays(5);
    for (std::size_t i = 0; i < overlays.size(); ++i) {
        overlays[i].label = QStringLiteral("series %1").arg(i);
        overlays[i].record = Record("t", std::vector<int32_t>(30, 10 + int32_t(i) * 5), {}, 0);
        overlays[i].slot = i;
    }
    EXPECT_EQ(OverlayLegend::Layout(geometry, overlays).entries.size(), kMaxOverlays + 1);
    const QImage image = graph.Render(geometry, Record("t", {}, {}, 0), 30, overlays);
    // The fifth would take the first one's style, at its own height: 30 KB/s.
    const int fifthY = ResultGraph::ValueY(geometry, 30, 30);
    EXPECT_EQ(Count(image, QRect(80, fifthY - 2, 250, 5), OverlayStyleOf(0).download), 0);
}

// The value axis holds every curve: an overlay larger than the series shown
// sets the scale, its largest sample at four fifths of the plot.
struct OverlayScaleCase {
    const char* name;
    int32_t shown;
    int32_t overlay;
    QString topLabel;
};

class OverlayScaleTest : public ResultGraphTest,
                         public ::testing::WithParamInterface<OverlayScaleCase> {};

TEST_P(OverlayScaleTest, TheLargestCurveOfAllSetsTheScale) {
    const OverlayScaleCase& c = GetParam();
    const TestResult shown = Record("t", std::vector<int32_t>(30, c.shown), {}, c.shown);
    const std::vector<GraphOverlay> overlays{
        {QStringLiteral("past"), Record("t", {}, std::vector<int32_t>(30, c.overlay), 0)}};
    const GraphLayout layout = ResultGraph::Layout(geometry, shown, 30, overlays);
    ASSERT_FALSE(layout.texts.empty());
    EXPECT_EQ(layout.texts.front().text, c.topLabel);

    const QImage image = graph.Render(geometry, shown, 30, overlays);
    const int32_t scale = std::max(c.shown, c.overlay);
    const int shownY = ResultGraph::ValueY(geometry, c.shown, scale);
    const int overlayY = ResultGraph::ValueY(geometry, c.overlay, scale);
    EXPECT_GT(Coverage(image, shownY, 200, 350, ResultGraph::kDownloadColour), 0.95);
    EXPECT_GT(Coverage(image, overlayY, 200, 350, OverlayStyleOf(0).upload), 0.2);
    // The largest curve lies at four fifths of the plot, nothing above it.
    EXPECT_EQ(std::min(shownY, overlayY), kPlotBottom - 200);
}

INSTANTIATE_TEST_SUITE_P(Records, OverlayScaleTest,
                         ::testing::Values(OverlayScaleCase{"OverlayLarger", 40, 100, "  125"},
                                           OverlayScaleCase{"ShownLarger", 100, 40, "  125"},
                                           OverlayScaleCase{"OverlayWiderLabels", 4000, 96000,
                                                            "120000"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResultGraphTest, ALongerOverlayStretchesTheTimeAxis) {
    // A 30-second series beside a 60-second one: both end where their last
    // sample is, the longer on the plot's right edge.
    const TestResult shown = Record("t", std::vector<int32_t>(30, 40), {}, 40);
    const std::vector<GraphOverlay> overlays{
        {QStringLiteral("long"), Record("t", std::vector<int32_t>(60, 20), {}, 20)}};
    const GraphLayout layout = ResultGraph::Layout(geometry, shown, 30, overlays);
    EXPECT_EQ(layout.ticks.size(), 6u) << "every 10 s over 60 s";
    EXPECT_EQ(layout.ticks.back(), kPlotRight);
    const QImage image = graph.Render(geometry, shown, 30, overlays);
    const int overlayY = ResultGraph::ValueY(geometry, 20, 40);
    EXPECT_GT(Count(image, QRect(kPlotRight - 4, overlayY - 2, 4, 5), OverlayStyleOf(0).download),
              0);
    EXPECT_EQ(Count(image, QRect(215, 95, 150, 10), ResultGraph::kDownloadColour), 0)
        << "the shown series runs past its 30 seconds";
    EXPECT_GT(Count(image, QRect(200, 95, 10, 10), ResultGraph::kDownloadColour), 0);
}

TEST(OverlaysOfGraphTest, TakesEachComparedSeriesRecordOfTheSameTest) {
    std::vector<OverlaySeries> compared(6);
    for (std::size_t s = 0; s < compared.size(); ++s) {
        compared[s].label = QString::number(s);
        for (int index = 0; index < kResultCount; ++index)
            compared[s].results[index].download = {int32_t(100 * s + index)};
    }
    for (int index = 0; index < kResultCount; ++index) {
        const std::vector<GraphOverlay> overlays = OverlaysOfGraph(compared, index);
        ASSERT_EQ(overlays.size(), kMaxOverlays) << index;
        for (std::size_t s = 0; s < overlays.size(); ++s) {
            EXPECT_EQ(overlays[s].label, QString::number(s));
            EXPECT_EQ(overlays[s].record.download, std::vector<int32_t>{int32_t(100 * s + index)});
        }
    }
    EXPECT_TRUE(OverlaysOfGraph(compared, kResultCount).empty());
    EXPECT_TRUE(OverlaysOfGraph({}, 1).empty());

    // A series without samples for a test is left off that test's graph;
    // the others keep their slots, so each keeps its style on every tab.
    compared[1].results[2] = {};
    compared[2].results[2].download.clear();
    compared[2].results[2].upload = {5};
    const std::vector<GraphOverlay> test2 = OverlaysOfGraph(compared, 2);
    ASSERT_EQ(test2.size(), 3u);
    EXPECT_EQ(test2[0].slot, 0u);
    EXPECT_EQ(test2[1].slot, 2u);
    EXPECT_EQ(test2[2].slot, 3u);
    EXPECT_EQ(test2[1].label, QString::number(2));
    EXPECT_EQ(OverlaysOfGraph(compared, 1).size(), kMaxOverlays);
}

TEST(GraphExportOverlayTest, ThePngsHoldTheComparedSeriesOfEachTest) {
    TestResults results{};
    for (int test = 1; test < kResultCount; ++test)
        results[test].download = std::vector<int32_t>(30, 40);
    OverlaySeries past;
    past.label = QStringLiteral("2026-12-01 10:00 node");
    past.results[3].upload = std::vector<int32_t>(30, 20);
    past.results[0].upload = std::vector<int32_t>(30, 20);  // its averages, as given
    const GraphGeometry geometry = GraphGeometry::FromWindow(kWindowWidth, kWindowHeight);
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("graph-overlay-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    std::string error;
    ASSERT_TRUE(WriteGraphImages(folder.string(), geometry, results, 30, {past}, &error)) << error;
    const QColor shade = OverlayStyleOf(0).upload;
    for (int index = 0; index < kResultCount; ++index) {
        const QImage image(QString::fromStdString((folder / GraphFileName(index)).string()));
        ASSERT_FALSE(image.isNull()) << index;
        const bool compared = index == 0 || index == 3;
        // Outside the legend, in the overlay's row: drawn where the compared
        // series has samples for that test, nowhere else.
        const int y = ResultGraph::ValueY(geometry, 20, 40);
        EXPECT_EQ(Count(image, QRect(150, y - 2, 200, 5), shade) > 0, compared) << index;
        // The legend (its first row naming the series shown) only on the
        // tabs where a compared series has data.
        EXPECT_EQ(CountBright(image, QRect(kPlotLeft + 40, kPlotTop + 4, 100, 15)) > 0, compared)
            << index;
    }
    std::filesystem::remove_all(folder);
}

TEST(ComputeAveragesTest, MeansPerSecondOverTheTestsThatHaveASample) {
    TestResults results{};
    results[1].upload = {10, 20};
    results[4].upload = {30, 40, 50};
    ComputeAverages(results, 3);
    EXPECT_EQ(results[0].upload, (std::vector<int32_t>{20, 30, 50}));
    EXPECT_TRUE(results[0].download.empty());
    EXPECT_EQ(results[0].max, 50);

    // Means are truncated; seconds past every test's samples add nothing, so
    // the averages can be shorter than the test length.
    results[2].download = {1, 2};
    results[3].download = {4};
    ComputeAverages(results, 10);
    EXPECT_EQ(results[0].download, (std::vector<int32_t>{2, 2}));
    EXPECT_EQ(results[0].upload, (std::vector<int32_t>{20, 30, 50}));

    // Only the first testSeconds seconds count.
    ComputeAverages(results, 1);
    EXPECT_EQ(results[0].download, (std::vector<int32_t>{2}));
    EXPECT_EQ(results[0].upload, (std::vector<int32_t>{20}));
}

TEST(ComputeAveragesTest, MaxIsTheLargestMeanAndTheOldAveragesAreReplaced) {
    TestResults results{};
    results[0].download = {999, 999};
    results[0].max = 398614;  // left by a stand-in sample since replaced
    results[5].download = {60, 70};
    ComputeAverages(results, 2);
    EXPECT_EQ(results[0].download, (std::vector<int32_t>{60, 70}));
    EXPECT_EQ(results[0].max, 70);

    results[6].upload = {300};
    ComputeAverages(results, 2);
    EXPECT_EQ(results[0].max, 300);

    // A test's sample replaced by a smaller one lowers the max again.
    results[6].upload = {30};
    ComputeAverages(results, 2);
    EXPECT_EQ(results[0].max, 70);
}

TEST(ComputeAveragesTest, MeansNearTheLimitsSaturate) {
    const int32_t most = std::numeric_limits<int32_t>::max();
    const int32_t least = std::numeric_limits<int32_t>::min();
    TestResults results{};
    results[2].download = {most, least};
    results[5].download = {most, least};
    ComputeAverages(results, 2);
    EXPECT_EQ(results[0].download, (std::vector<int32_t>{most, least}));
    EXPECT_EQ(results[0].max, most);
}

// A TCP test of 30 seconds with every curve: the rates, latency under
// load (two seconds without a figure) and the flow's round-trip time.
TestResult TcpRecordWithLatency() {
    TestResult record = Record("TCP - Upload/Download test", {}, {}, 0);
    for (int s = 0; s < 30; ++s) {
        record.download.push_back(11000 + (s * 7919) % 900);
        record.upload.push_back(5000 + (s * 104729) % 700);
        record.latency.medianMs.push_back(s == 10 || s == 11 ? SecondFigure{}
                                                             : SecondFigure(150.0f + s));
        record.latency.p95Ms.push_back(record.latency.medianMs.back());
        record.latency.probeLossPercent.push_back(0.0f);
        record.latency.flowRttMs.push_back(100.0f + s);
    }
    record.max = LargestSample(record);
    return record;
}

// The rates' record of TcpRecordWithLatency, as the graph was drawn before
// latency was measured.
TestResult TcpRecordWithoutLatency() {
    TestResult record = TcpRecordWithLatency();
    record.latency = {};
    return record;
}

std::string Texts(const GraphLayout& layout) {
    std::string texts;
    for (const GraphLabel& label : layout.texts)
        texts += " [" + label.text.toStdString() + "]";
    return texts;
}

bool HasText(const GraphLayout& layout, const QString& text) {
    return std::any_of(layout.texts.begin(), layout.texts.end(),
                       [&](const GraphLabel& label) { return label.text == text; });
}

struct GoldenRow {
    const char* name;
    const char* file;  // in tests/driver/data
    int windowWidth;
    int windowHeight;
    bool rates;  // TcpRecordWithoutLatency, else an empty UDP record
};

constexpr const char* kPictureFaces = "Liberation Mono / Liberation Sans";

// The faces the graph's texts are drawn with here. The pictures' texts were
// drawn with kPictureFaces; another machine's fonts give other pixels for the
// texts alone.
QString GraphFaces() {
    QFont title(QStringLiteral("Arial"));
    title.setStyleHint(QFont::SansSerif, QFont::PreferAntialias);
    title.setPixelSize(20);
    return QFontInfo(ResultGraph::LabelFont()).family() + " / " + QFontInfo(title).family();
}

class GraphWithoutLatencyTest : public ::testing::TestWithParam<GoldenRow> {};

// Drawn by the code before latency was measured, with the same fonts: a
// record without latency gives the same pixels, whatever its lists of
// figures that no curve shows.
TEST_P(GraphWithoutLatencyTest, RendersExactlyAsBefore) {
    const GoldenRow& row = GetParam();
    const QString faces = GraphFaces();
    if (faces != kPictureFaces)
        GTEST_SKIP() << "the graph's fonts here are " << faces.toStdString()
                     << ", the pictures were drawn with " << kPictureFaces;
    QImage before;
    ASSERT_TRUE(before.load(QString::fromLatin1(DRIVER_TEST_DATA "/") + row.file, "PNG"));
    before = before.convertToFormat(QImage::Format_RGB32);
    TestResult record =
        row.rates ? TcpRecordWithoutLatency() : Record("UDP - Download test", {}, {}, 0);
    const GraphGeometry g = GraphGeometry::FromWindow(row.windowWidth, row.windowHeight);
    const ResultGraph graph;
    // The time axis' unit is the one text added since: where it goes, the
    // picture held only the background, and everywhere else nothing moved.
    const GraphLayout layout = ResultGraph::Layout(g, record, 30);
    const GraphLabel* unit = TimeUnit(layout);
    ASSERT_NE(unit, nullptr);
    const QRect unitBox = unit->box.intersected(before.rect());
    EXPECT_EQ(Count(before, unitBox, ResultGraph::kBackgroundColour),
              unitBox.width() * unitBox.height() - Count(before, unitBox, Qt::black))
        << "the unit covers something the picture showed";
    const auto expectAsBefore = [&](const TestResult& drawn) {
        const QImage image = graph.Render(g, drawn, 30);
        ASSERT_EQ(image.size(), before.size());
        QPoint first;
        EXPECT_EQ(DifferencesOutside(image, before, unitBox, &first), 0)
            << "first at " << first.x() << "," << first.y();
        EXPECT_GT(CountBright(image, unitBox), 0) << "no unit";
    };
    expectAsBefore(record);
    // Lists that no curve draws leave the graph as it was.
    record.latency.p95Ms = {30.0f, 31.0f};
    record.latency.probeLossPercent = {0.0f, 100.0f};
    EXPECT_FALSE(ResultGraph::ShowsLatency(record));
    expectAsBefore(record);
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, GraphWithoutLatencyTest,
    ::testing::Values(
        GoldenRow{"windowAtItsOpeningSize", "graph-before-latency-705x354.png", 705, 354, true},
        GoldenRow{"largeWindow", "graph-before-latency-1024x700.png", 1024, 700, true},
        GoldenRow{"emptyRecordAtTheSmallestSize", "graph-before-latency-empty.png", 674, 352,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// The texts of the layout in the value label column, top to bottom, from
// `top` (pixels) down to `bottom`, trimmed.
std::vector<QString> ColumnTexts(const GraphLayout& layout, int top, int bottom) {
    std::vector<QString> texts;
    for (const GraphLabel& label : layout.texts) {
        const int middle = label.box.top() + 8;
        if (!label.title && label.box.left() < layout.plot.plotLeft && middle >= top &&
            middle <= bottom)
            texts.push_back(label.text.trimmed());
    }
    return texts;
}

// The time labels, left to right, without the unit.
std::vector<QString> TimeTexts(const GraphLayout& layout) {
    std::vector<QString> texts;
    for (const GraphLabel& label : layout.texts) {
        if (label.box.top() == layout.ticksY + 7 && &label != TimeUnit(layout))
            texts.push_back(label.text);
    }
    return texts;
}

TEST_F(ResultGraphTest, LatencyHasAPaneOfItsOwnBelowTheRates) {
    const TestResult record = TcpRecordWithLatency();
    const QImage image = Render(record, 30);
    const GraphLayout layout = ResultGraph::Layout(geometry, record, 30);
    ASSERT_TRUE(layout.latencyAxis);
    const GraphGeometry& rates = layout.plot;
    const GraphGeometry& pane = layout.latency;
    // Stacked on one time axis: the same left and right edges as a record
    // without latency; the panes apart, both above the legend's second row.
    for (const GraphGeometry* g : {&rates, &pane}) {
        EXPECT_EQ(g->plotLeft, kPlotLeft);
        EXPECT_EQ(g->plotRight, kPlotRight);
    }
    EXPECT_EQ(rates.plotTop, kPlotTop);
    EXPECT_GE(pane.plotTop, rates.plotBottom + 14);
    EXPECT_EQ(pane.plotBottom, kPlotBottom - 20);
    EXPECT_EQ(layout.legendBottom, kPlotBottom - 20);
    EXPECT_EQ(layout.ticksY, pane.plotBottom);
    EXPECT_GT(rates.plotHeight, pane.plotHeight);
    // The ms axis: whole steps up to a tenth above the largest figure
    // (179 ms), labelled in the value column beside the pane.
    EXPECT_FLOAT_EQ(layout.latencyTop, 200.0f);
    EXPECT_EQ(ColumnTexts(layout, pane.plotTop - 1, pane.plotBottom + 1),
              (std::vector<QString>{"200", "150", "100", "50", "0"}))
        << Texts(layout);
    EXPECT_EQ(layout.latencyGridRows.size(), 3u);
    for (const char* text :
         {"ms", "Latency (ms)", "Flow RTT (ms)", "Download (KB/s)", "Upload (KB/s)"}) {
        EXPECT_TRUE(HasText(layout, QString::fromLatin1(text))) << text << Texts(layout);
    }

    // Each curve in its own pane and nowhere else in the plots.
    for (const QColor colour : {ResultGraph::kDownloadColour, ResultGraph::kUploadColour}) {
        EXPECT_GT(PaneCount(image, rates, colour), 200);
        EXPECT_EQ(PaneCount(image, pane, colour), 0);
    }
    for (const auto& [colour, figures] :
         {std::pair{ResultGraph::kLatencyColour, record.latency.medianMs},
          std::pair{ResultGraph::kFlowRttColour, record.latency.flowRttMs}}) {
        EXPECT_GT(PaneCount(image, pane, colour), 200);
        EXPECT_EQ(PaneCount(image, rates, colour), 0);
        for (const std::size_t k : {std::size_t{0}, std::size_t{20}, std::size_t{29}}) {
            const int x = ResultGraph::SampleX(pane, k, 30);
            const int y = ResultGraph::LatencyY(pane, *figures[k], layout.latencyTop);
            EXPECT_LE(std::abs(RowsOf(image, x, colour).front() - y), 2) << "second " << k + 1;
        }
        // The legend's swatch in the second row.
        const int swatchLeft = kPlotLeft + (colour == ResultGraph::kLatencyColour ? 0 : 190);
        EXPECT_EQ(Count(image, QRect(swatchLeft + 1, kPlotBottom + 41, 18, 8), colour), 18 * 8);
    }
    // The rates' swatches stay, a row higher.
    EXPECT_EQ(
        Count(image, QRect(kPlotLeft + 1, kPlotBottom + 21, 18, 8), ResultGraph::kDownloadColour),
        18 * 8);
}

// The latency curve breaks at seconds without a figure instead of joining
// across them; one between two such seconds is a dot.
TEST_F(ResultGraphTest, LatencyCurveBreaksWhereASecondHasNoFigure) {
    TestResult record = Record("UDP - Upload test", {}, {100, 100, 100, 100, 100, 100}, 100);
    record.latency.medianMs = {4.0f, std::nullopt, std::nullopt, 4.0f, std::nullopt, 4.0f};
    const QImage image = Render(record, 6);
    const GraphLayout layout = ResultGraph::Layout(geometry, record, 6);
    const GraphGeometry& pane = layout.latency;
    const int y = ResultGraph::LatencyY(pane, 4.0f, layout.latencyTop);
    const auto latencyAt = [&](int x) {
        return Count(image, QRect(x, y - 3, 1, 7), ResultGraph::kLatencyColour);
    };
    const int second1 = ResultGraph::SampleX(pane, 0, 6);
    const int second4 = ResultGraph::SampleX(pane, 3, 6);
    const int second6 = ResultGraph::SampleX(pane, 5, 6);
    EXPECT_GT(latencyAt(second1), 0);
    EXPECT_GT(latencyAt(second4), 0);
    EXPECT_GT(latencyAt(second6), 0);
    for (int x = second1 + 3; x < second4 - 2; ++x)
        EXPECT_EQ(latencyAt(x), 0) << "x " << x;
    for (int x = second4 + 3; x < second6 - 2; ++x)
        EXPECT_EQ(latencyAt(x), 0) << "x " << x;
    // A UDP test has no flow round-trip time: neither curve nor legend.
    EXPECT_EQ(Count(image, image.rect(), ResultGraph::kFlowRttColour), 0);
    EXPECT_FALSE(HasText(layout, QStringLiteral("Flow RTT (ms)")));
    EXPECT_TRUE(HasText(layout, QStringLiteral("Latency (ms)")));
    // No probe lost: no bars, no scale, no legend entry.
    EXPECT_FALSE(layout.probeLoss);
    EXPECT_EQ(Count(image, image.rect(), ResultGraph::kProbeLossColour), 0);
    EXPECT_FALSE(HasText(layout, QStringLiteral("Probe loss (%)")));
}

// Test 6 (UDP upload and download) through a queue: steady rates both ways
// and a steady latency. Every curve shows in the exported picture, at the
// window's opening size and a larger one; where probes were lost, bars in
// the latency pane show how many, on a scale of their own.
TestResult SteadyUdpTest6(bool probeLoss) {
    TestResult record = Record("UDP - Upload/Download test", {}, {}, 0);
    for (int s = 0; s < 30; ++s) {
        record.download.push_back(2400);
        record.upload.push_back(1900);
        record.latency.medianMs.push_back(199.6f);
        record.latency.p95Ms.push_back(204.0f);
        record.latency.probeLossPercent.push_back(probeLoss && s >= 10 && s < 14 ? 40.0f : 0.0f);
    }
    record.max = LargestSample(record);
    return record;
}

struct Test6Row {
    const char* name;
    int windowWidth;
    int windowHeight;
    bool probeLoss;
};

class Test6GraphTest : public ::testing::TestWithParam<Test6Row> {};

TEST_P(Test6GraphTest, TheExportShowsEveryCurve) {
    const Test6Row& row = GetParam();
    TestResults results{};
    results[6] = SteadyUdpTest6(row.probeLoss);
    const GraphGeometry geometry = GraphGeometry::FromWindow(row.windowWidth, row.windowHeight);
    const QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    std::string error;
    ASSERT_TRUE(WriteGraphImages(folder.path().toStdString(), geometry, results, 30, &error))
        << error;
    QImage image;
    ASSERT_TRUE(image.load(folder.filePath(QStringLiteral("test-6.png")), "PNG"));
    image = image.convertToFormat(QImage::Format_RGB32);
    const GraphLayout layout = ResultGraph::Layout(geometry, results[6], 30);
    ASSERT_TRUE(layout.latencyAxis);
    // A steady curve is a line across its pane: at least a pixel in most
    // of the pane's columns, each in its own pane.
    const int across = layout.plot.plotWidth * 9 / 10;
    EXPECT_GT(PaneCount(image, layout.plot, ResultGraph::kDownloadColour), across);
    EXPECT_GT(PaneCount(image, layout.plot, ResultGraph::kUploadColour), across);
    EXPECT_GT(PaneCount(image, layout.latency, ResultGraph::kLatencyColour), across);
    // Seconds 11 to 14 lost 40 % of their probes: bars of 40 % of the pane's
    // height there, and nowhere else; the scale and legend name them.
    const int lossPixels = PaneCount(image, layout.latency, ResultGraph::kProbeLossColour);
    EXPECT_EQ(layout.probeLoss, row.probeLoss);
    EXPECT_EQ(HasText(layout, QStringLiteral("100%")), row.probeLoss);
    EXPECT_EQ(HasText(layout, QStringLiteral("Probe loss (%)")), row.probeLoss);
    if (!row.probeLoss) {
        EXPECT_EQ(lossPixels, 0);
        return;
    }
    const GraphGeometry& pane = layout.latency;
    const int middle =
        (ResultGraph::SampleX(pane, 10, 30) + ResultGraph::SampleX(pane, 11, 30)) / 2;
    const std::vector<int> bar = RowsOf(image, middle, ResultGraph::kProbeLossColour);
    ASSERT_FALSE(bar.empty());
    EXPECT_NEAR(bar.back() - bar.front() + 1, pane.plotHeight * 0.4, 3);
    EXPECT_EQ(Count(image,
                    QRect(pane.plotLeft, pane.plotTop,
                          ResultGraph::SampleX(pane, 9, 30) - pane.plotLeft - 1, pane.plotHeight),
                    ResultGraph::kProbeLossColour),
              0)
        << "a bar before the lossy seconds";
    // The latency curve stays whole over the bars.
    EXPECT_EQ(RowsOf(image, middle, ResultGraph::kLatencyColour).empty(), false);
    // Its swatch in the second legend row, as the test has no flow RTT.
    EXPECT_EQ(Count(image, QRect(kPlotLeft + 191, layout.legendBottom + 61, 18, 8),
                    ResultGraph::kProbeLossColour),
              18 * 8);
}

INSTANTIATE_TEST_SUITE_P(Windows, Test6GraphTest,
                         ::testing::Values(Test6Row{"openingSize", 705, 354, false},
                                           Test6Row{"openingSizeWithProbeLoss", 705, 354, true},
                                           Test6Row{"largeWindowWithProbeLoss", 1024, 700, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The look of the latency pane, kept as pictures drawn when it was made: a
// test 6 with probe loss at the window's opening size, a TCP test with flow
// RTT in a large window.
struct PaneRow {
    const char* name;
    const char* file;  // in tests/driver/data
    int windowWidth;
    int windowHeight;
    bool tcp;  // TcpRecordWithLatency, else SteadyUdpTest6 with probe loss
};

class GraphWithLatencyPaneTest : public ::testing::TestWithParam<PaneRow> {};

TEST_P(GraphWithLatencyPaneTest, RendersAsItsPicture) {
    const PaneRow& row = GetParam();
    const QString faces = GraphFaces();
    if (faces != kPictureFaces)
        GTEST_SKIP() << "the graph's fonts here are " << faces.toStdString()
                     << ", the pictures were drawn with " << kPictureFaces;
    const TestResult record = row.tcp ? TcpRecordWithLatency() : SteadyUdpTest6(true);
    const GraphGeometry g = GraphGeometry::FromWindow(row.windowWidth, row.windowHeight);
    const QImage image = ResultGraph().Render(g, record, 30);
    QImage picture;
    ASSERT_TRUE(picture.load(QString::fromLatin1(DRIVER_TEST_DATA "/") + row.file, "PNG"));
    picture = picture.convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(image.size(), picture.size());
    QPoint first;
    EXPECT_EQ(DifferencesOutside(image, picture, QRect(), &first), 0)
        << "first at " << first.x() << "," << first.y();
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, GraphWithLatencyPaneTest,
    ::testing::Values(
        PaneRow{"test6AtTheOpeningSize", "graph-latency-pane-705x354.png", 705, 354, false},
        PaneRow{"tcpInALargeWindow", "graph-latency-pane-1024x700.png", 1024, 700, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The axes' labels as the window draws them at its opening size: distinct,
// in order, kept apart, the time axis ending in its unit.
struct AxisLabelRow {
    const char* name;
    uint16_t seconds;
    float latencyMs;                  // steady
    std::vector<QString> msLabels;    // top to bottom
    std::vector<QString> timeLabels;  // left to right
};

class AxisLabelTest : public ::testing::TestWithParam<AxisLabelRow> {};

TEST_P(AxisLabelTest, ReadableOnBothAxes) {
    const AxisLabelRow& row = GetParam();
    TestResult record = Record("UDP - Upload/Download test", {}, {}, 0);
    for (int s = 0; s < row.seconds; ++s) {
        record.download.push_back(2400);
        record.latency.medianMs.push_back(row.latencyMs);
    }
    const GraphGeometry geometry = GraphGeometry::FromWindow(705, 354);
    const GraphLayout layout = ResultGraph::Layout(geometry, record, row.seconds);
    const GraphGeometry& pane = layout.latency;
    EXPECT_EQ(ColumnTexts(layout, pane.plotTop - 1, pane.plotBottom + 1), row.msLabels)
        << Texts(layout);
    EXPECT_EQ(TimeTexts(layout), row.timeLabels) << Texts(layout);
    const GraphLabel* unit = TimeUnit(layout);
    ASSERT_NE(unit, nullptr);

    // Drawn, the labels keep apart: each time label and the unit end before
    // the next begins, all inside the graph area.
    const QImage image = ResultGraph().Render(geometry, record, row.seconds);
    const QFontMetrics metrics(ResultGraph::LabelFont());
    int end = 0;
    for (const GraphLabel& label : layout.texts) {
        if (label.box.top() != layout.ticksY + 7)
            continue;
        EXPECT_GT(label.box.left(), end) << label.text.toStdString();
        end = label.box.left() + metrics.horizontalAdvance(label.text);
        EXPECT_GT(CountBright(image, label.box), 0) << label.text.toStdString();
    }
    EXPECT_LE(end, image.width());
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, AxisLabelTest,
    ::testing::Values(
        AxisLabelRow{
            "idlePath", 30, 0.1f, {"0.2", "0.1", "0.0"}, {"5", "10", "15", "20", "25", "30"}},
        AxisLabelRow{"deepQueue", 30, 400.0f, {"500", "0"}, {"5", "10", "15", "20", "25", "30"}},
        AxisLabelRow{"threeSeconds", 3, 1.4f, {"2", "1", "0"}, {"1", "2", "3"}},
        AxisLabelRow{"fiveSeconds", 5, 23.0f, {"40", "20", "0"}, {"1", "2", "3", "4", "5"}},
        AxisLabelRow{"longest", 999, 12.0f, {"20", "10", "0"}, {"200", "400", "600", "800"}}),
    [](const auto& info) { return std::string(info.param.name); });

// At the window's smallest size the axis labels and both legend rows stay
// inside the graph area and clear of the plots.
TEST(ResultGraphLatencyFitTest, LabelsAndLegendFitTheSmallestWindow) {
    const GraphGeometry window = GraphGeometry::FromWindow(674, 352);
    TestResult record = TcpRecordWithLatency();
    record.latency.flowRttMs[0] = 4321.0f;  // labels of four digits
    record.latency.probeLossPercent[3] = 25.0f;
    const GraphLayout layout = ResultGraph::Layout(window, record, 30);
    ASSERT_TRUE(layout.plot.HasPlot());
    ASSERT_TRUE(layout.latency.HasPlot());
    const QFontMetrics metrics(ResultGraph::LabelFont());
    std::vector<QRect> drawn;
    for (const GraphLabel& label : layout.texts) {
        if (label.title)
            continue;
        QFont font = ResultGraph::LabelFont();
        if (label.lossScale)
            font.setPixelSize(12);
        const QFontMetrics fontMetrics(font);
        const QRect ink(label.box.left(), label.box.top(),
                        fontMetrics.horizontalAdvance(label.text), fontMetrics.height());
        EXPECT_LE(ink.right(), window.graphWidth) << label.text.toStdString();
        EXPECT_LE(ink.bottom(), window.graphHeight) << label.text.toStdString();
        // Left of the plots or right of them, never on them.
        if (ink.top() < layout.ticksY) {
            EXPECT_TRUE(ink.right() < layout.plot.plotLeft || ink.left() > layout.plot.plotRight)
                << label.text.toStdString();
        }
        // No two texts on each other (a label's line box is its font's height).
        for (const QRect& other : drawn) {
            EXPECT_FALSE(ink.adjusted(0, 3, 0, -3).intersects(other.adjusted(0, 3, 0, -3)))
                << label.text.toStdString();
        }
        drawn.push_back(ink);
    }
    EXPECT_TRUE(HasText(layout, QStringLiteral(" 5000"))) << Texts(layout);
}

// Compared with a series of the same figures, both show: the compared one
// drawn over the shown one in its dashes, the shown one between them.
TEST_F(ResultGraphTest, ComparedWithItselfBothShow) {
    const TestResult shown = SteadyUdpTest6(false);
    const std::vector<GraphOverlay> overlays{{QStringLiteral("2026-12-01 10:00 node"), shown, 0}};
    const QImage image =
        graph.Render(geometry, shown, 30, overlays, QStringLiteral("2026-12-05 10:00 node"));
    const GraphLayout layout = ResultGraph::Layout(geometry, shown, 30, overlays);
    const OverlayStyle& style = OverlayStyleOf(0);
    const int downloadY = ResultGraph::ValueY(layout.plot, 2400, 2400);
    const int uploadY = ResultGraph::ValueY(layout.plot, 1900, 2400);
    for (const auto& [y, own, compared] :
         {std::tuple{downloadY, ResultGraph::kDownloadColour, style.download},
          std::tuple{uploadY, ResultGraph::kUploadColour, style.upload}}) {
        const double ownShare = Coverage(image, y, 150, kPlotRight - 5, own);
        const double comparedShare = Coverage(image, y, 150, kPlotRight - 5, compared);
        EXPECT_GT(ownShare, 0.2) << y;
        EXPECT_GT(comparedShare, 0.2) << y;
        EXPECT_GT(ownShare + comparedShare, 0.95) << y << ": a gap in both";
    }
}

// A realistic series, kept beside the test program for a reviewer to look at.
TEST(ResultGraphSampleTest, RendersARealisticSeriesToAPng) {
    TestResult record;
    record.name = "TCP - Upload/Download test";
    std::mt19937 random(20240611);  // fixed, so the picture is the same every run
    std::normal_distribution<double> jitter(0.0, 1.0);
    for (int s = 0; s < 30; ++s) {
        const double rise = std::min(1.0, (s + 1) / 3.0);
        const auto down = static_cast<int32_t>(rise * 11200 + 350 * jitter(random));
        const auto up = static_cast<int32_t>(rise * 5600 + 200 * jitter(random));
        record.download.push_back(down);
        record.upload.push_back(up);
        record.max = std::max({record.max, down, up});
        // A queue filling up in front of the link: about 200 ms under load.
        const auto queued = static_cast<float>(rise * 200.0 + 6.0 * jitter(random));
        record.latency.medianMs.push_back(s == 17 ? SecondFigure{} : SecondFigure(queued));
        record.latency.flowRttMs.push_back(queued + 4.0f);
    }
    const GraphGeometry g = GraphGeometry::FromWindow(1024, 700);
    const QImage image = ResultGraph().Render(g, record, 30);
    ASSERT_EQ(image.size(), QSize(757, 610));
    EXPECT_GT(CurvePixels(image, ResultGraph::kDownloadColour), 0);
    EXPECT_GT(CurvePixels(image, ResultGraph::kUploadColour), 0);
    EXPECT_GT(Count(image, image.rect(), ResultGraph::kLatencyColour), 0);
    EXPECT_GT(Count(image, image.rect(), ResultGraph::kFlowRttColour), 0);

    const std::filesystem::path file =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ResultGraph-sample.png";
    ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
    EXPECT_EQ(QImageReader(QString::fromStdString(file.string())).size(), image.size());
}

// Test 6 through a deep queue, and test 3 compared with an earlier series of
// it, at the window's opening size, kept beside the test program for a
// reviewer to look at.
TEST(ResultGraphSampleTest, RendersTest6AndACompareToPngs) {
    const GraphGeometry g = GraphGeometry::FromWindow(705, 354);
    const std::filesystem::path folder =
        std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const ResultGraph graph;

    TestResult test6 = SteadyUdpTest6(true);
    std::mt19937 random(20270103);
    std::normal_distribution<double> jitter(0.0, 1.0);
    for (std::size_t s = 0; s < test6.download.size(); ++s) {
        const double rise = std::min(1.0, (s + 1) / 3.0);
        test6.download[s] = static_cast<int32_t>(rise * 1250 + 30 * jitter(random));
        test6.upload[s] = static_cast<int32_t>(rise * 1180 + 30 * jitter(random));
        test6.latency.medianMs[s] = static_cast<float>(0.2 + rise * 199.4 + 4 * jitter(random));
    }
    test6.max = LargestSample(test6);
    const QImage udp = graph.Render(g, test6, 30);
    const QString udpFile = QString::fromStdString((folder / "ResultGraph-test-6.png").string());
    ASSERT_TRUE(udp.save(udpFile, "PNG"));

    TestResult shown = TcpRecordWithoutLatency();
    TestResult earlier = shown;
    for (std::size_t s = 0; s < earlier.download.size(); ++s) {
        earlier.download[s] = earlier.download[s] * 8 / 10;
        earlier.upload[s] = earlier.upload[s] * 9 / 10;
    }
    const std::vector<GraphOverlay> overlays{
        {QStringLiteral("2026-12-01 10:00 node-a"), earlier, 0},
        {QStringLiteral("2026-12-02 10:00 node-a"), shown, 1}};
    const QImage compare =
        graph.Render(g, shown, 30, overlays, QStringLiteral("2026-12-05 10:00 node-a"));
    const QString compareFile =
        QString::fromStdString((folder / "ResultGraph-compare.png").string());
    ASSERT_TRUE(compare.save(compareFile, "PNG"));
    EXPECT_EQ(QImageReader(udpFile).size(), udp.size());
    EXPECT_EQ(QImageReader(compareFile).size(), compare.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QGuiApplication app(argc, argv);  // fonts need the platform
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace {

// The bufferbloat grade: with the series' idle median, a small text in the
// gap above the latency pane's right corner; nothing else of the graph
// moves, and without the idle median (or without latency) the graph is
// drawn exactly as before.
struct GradeRow {
    const char* name;
    int windowWidth;
    int windowHeight;
};

class GraphGradeTest : public ::testing::TestWithParam<GradeRow> {};

TEST_P(GraphGradeTest, SmallTextAboveTheLatencyPaneAndNothingElseMoves) {
    const GradeRow& row = GetParam();
    const GraphGeometry g = GraphGeometry::FromWindow(row.windowWidth, row.windowHeight);
    // Medians 150 to 179 ms but for 160 and 161: their median is 165.5 ms.
    const TestResult record = TcpRecordWithLatency();
    const GraphLayout layout = ResultGraph::Layout(g, record, 30, {}, 0.5f);
    const auto grade = std::find_if(layout.texts.begin(), layout.texts.end(),
                                    [](const GraphLabel& label) { return label.small; });
    ASSERT_NE(grade, layout.texts.end()) << Texts(layout);
    EXPECT_EQ(grade->text, "Grade C (+165.0 ms)");

    // Its glyphs lie between the panes, inside the latency pane's width.
    QFont small = ResultGraph::LabelFont();
    small.setPixelSize(12);
    const QFontMetrics metrics(small);
    const QRect glyphs(grade->box.left(), grade->box.top(), metrics.horizontalAdvance(grade->text),
                       metrics.height());
    EXPECT_GT(glyphs.top(), layout.plot.plotBottom);
    EXPECT_LE(glyphs.bottom(), layout.latency.plotTop);
    EXPECT_GT(glyphs.left(), layout.latency.plotLeft);
    EXPECT_LT(glyphs.right(), layout.latency.plotRight);

    // Every other text is where it was without the grade.
    const GraphLayout plain = ResultGraph::Layout(g, record, 30);
    std::vector<GraphLabel> others;
    std::copy_if(layout.texts.begin(), layout.texts.end(), std::back_inserter(others),
                 [](const GraphLabel& label) { return !label.small; });
    ASSERT_EQ(others.size(), plain.texts.size());
    for (std::size_t k = 0; k < others.size(); ++k) {
        EXPECT_EQ(others[k].text, plain.texts[k].text);
        EXPECT_EQ(others[k].box, plain.texts[k].box) << others[k].text.toStdString();
    }

    // The picture differs from the one without the grade only in its box.
    const ResultGraph graph;
    const QImage graded = graph.Render(g, record, 30, {}, {}, 0.5f);
    const QImage ungraded = graph.Render(g, record, 30);
    QPoint first;
    EXPECT_EQ(DifferencesOutside(graded, ungraded, grade->box, &first), 0)
        << "first at " << first.x() << "," << first.y();
    EXPECT_GT(DifferencesOutside(graded, ungraded, QRect(), &first), 0) << "no grade drawn";
}

INSTANTIATE_TEST_SUITE_P(Sizes, GraphGradeTest,
                         ::testing::Values(GradeRow{"openingSize", 705, 354},
                                           GradeRow{"largeWindow", 1024, 700}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GraphGradeTest, NoGradeWithoutIdleOrLatency) {
    const GraphGeometry g = GraphGeometry::FromWindow(705, 354);
    const ResultGraph graph;
    QPoint first;
    // A record without latency (the averages, an older file) is drawn as
    // before whatever the idle figure.
    const TestResult rates = TcpRecordWithoutLatency();
    EXPECT_EQ(DifferencesOutside(graph.Render(g, rates, 30, {}, {}, 0.5f),
                                 graph.Render(g, rates, 30), QRect(), &first),
              0);
    // Without the idle median there is nothing to grade.
    const GraphLayout layout = ResultGraph::Layout(g, TcpRecordWithLatency(), 30, {}, {});
    EXPECT_TRUE(std::none_of(layout.texts.begin(), layout.texts.end(), [](const GraphLabel& label) {
        return label.small;
    })) << Texts(layout);
}

}  // namespace
