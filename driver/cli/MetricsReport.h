// Public within the driver. A series' summary in Prometheus' text exposition
// format (version 0.0.4), for node_exporter's textfile collector: every
// figure a gauge labelled with the node (and the test), no timestamps (the
// collector refuses them), each family's lines together under its HELP and
// TYPE lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "BufferbloatGrade.h"
#include "JsonReport.h"

class MetricsReport {
  public:
    explicit MetricsReport(const SeriesReport& report);

    // The whole exposition, ending with a line end.
    const std::string& Text() const { return text; }

    // Replaces `path` whole: the text goes to a new file in the same folder,
    // which is then renamed over it, so that the collector never reads half a
    // series. The file is readable by all (0644): the collector runs as a
    // user of its own. False, with `error` saying why, when it cannot.
    bool Write(const std::string& path, std::string* error) const;

    // A label value as it stands between the double quotes: backslash,
    // double quote and line feed escaped.
    static std::string EscapeLabelValue(const std::string& value);

  private:
    struct Sample {
        std::string labels;  // `node="...",test="..."`
        std::string value;
    };
    struct Family {
        const char* name;
        const char* help;
        std::vector<Sample> samples;
    };

    void AddSeries(const SeriesReport& report, const std::string& nodeLabel);
    void AddTest(const SeriesReport& report, int test, const std::string& nodeLabel);
    void AddGrade(const char* addedName, const char* gradeName, const std::string& labels,
                  const std::optional<BufferbloatGrade>& grade);
    // Appends a sample to the family `name`, which must be one of `families`.
    void Add(const char* name, const std::string& labels, const std::string& value);
    std::string Format() const;

    std::vector<Family> families;
    std::string text;
};
