// Public within the driver. Draws one result record as a graph, off-screen,
// and computes the averages record.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPen>
#include <cstdint>

#include "TestResult.h"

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
};

class ResultGraph {
public:
    ResultGraph();  // pens, brushes and fonts, made once

    // The whole graph area as an image of |graphWidth| x |graphHeight|
    // (empty for a zero-sized area).
    QImage Render(const GraphGeometry& geometry, const TestResult& record,
                  uint16_t testSeconds) const;

private:
    // Implementation's drawing objects.
};

// Rebuilds results[0] from tests 1 to 6: per second, the mean of the samples
// that exist; results[0].max only grows.
void ComputeAverages(TestResults& results, uint16_t testSeconds);
