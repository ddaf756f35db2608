// Public within the driver. The seven graphs of a series as PNG files, drawn
// by ResultGraph as the window's graph area shows them.
#pragma once

#include <string>

#include "GraphOverlay.h"
#include "ResultGraph.h"
#include "TestResult.h"

// File name of graph `index` (0 the averages, 1 to 6 the tests): "test-N.png".
std::string GraphFileName(int index);

// Writes the seven graphs into `folder` (made when missing), each replaced
// only when completely written. The averages graph shows the averages as
// selecting its tab computes them. Needs a QGuiApplication (text drawing).
// False, with a text for the user in *error, when a file cannot be written.
// With the series' idle median, each test graph with latency shows its
// bufferbloat grade (ResultGraph::Render).
bool WriteGraphImages(const std::string& folder, const GraphGeometry& geometry, TestResults results,
                      uint16_t testSeconds, std::string* error, SecondFigure idleMedianMs = {});

// The same, each graph with the compared series' records of its test drawn
// over it and the legend naming the series shown by `shownLabel`, as the
// window shows them. The compared series' averages are taken as given.
bool WriteGraphImages(const std::string& folder, const GraphGeometry& geometry, TestResults results,
                      uint16_t testSeconds, const std::vector<OverlaySeries>& compared,
                      std::string* error, const QString& shownLabel = {},
                      SecondFigure idleMedianMs = {});
