#include "GraphExport.h"

#include <QDir>
#include <QImage>
#include <QSaveFile>

std::string GraphFileName(int index) {
    return "test-" + std::to_string(index) + ".png";
}

bool WriteGraphImages(const std::string& folder, const GraphGeometry& geometry, TestResults results,
                      uint16_t testSeconds, std::string* error, SecondFigure idleMedianMs) {
    return WriteGraphImages(folder, geometry, std::move(results), testSeconds, {}, error, {},
                            idleMedianMs);
}

bool WriteGraphImages(const std::string& folder, const GraphGeometry& geometry, TestResults results,
                      uint16_t testSeconds, const std::vector<OverlaySeries>& compared,
                      std::string* error, const QString& shownLabel, SecondFigure idleMedianMs) {
    const QDir dir(QString::fromStdString(folder));
    if (!dir.mkpath(QStringLiteral("."))) {
        *error = "Cannot create the folder " + folder;
        return false;
    }
    ComputeAverages(results, testSeconds);
    const ResultGraph graph;
    for (int index = 0; index < kResultCount; ++index) {
        const QString path = dir.filePath(QString::fromStdString(GraphFileName(index)));
        const QImage image =
            graph.Render(geometry, results[index], testSeconds, OverlaysOfGraph(compared, index),
                         shownLabel, idleMedianMs);
        QSaveFile file(path);
        if (image.isNull() || !file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") ||
            !file.commit()) {
            *error = "Cannot write " + path.toStdString();
            return false;
        }
    }
    return true;
}
