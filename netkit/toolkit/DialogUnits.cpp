#include "DialogUnits.h"

#include <QFontMetricsF>
#include <QWidget>
#include <cmath>

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetricsF metrics(font);
    // The average width of the 52 Latin letters, the way dialog units are defined.
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const double averageWidth = metrics.horizontalAdvance(letters) / letters.size();
    unitX = averageWidth / 4.0;
    unitY = metrics.height() / 8.0;
}

int DialogUnits::X(int units) const { return static_cast<int>(std::lround(units * unitX)); }
int DialogUnits::Y(int units) const { return static_cast<int>(std::lround(units * unitY)); }

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
    return QRect(X(x), Y(y), X(width), Y(height));
}

void DialogUnits::Place(QWidget* widget, int id, int x, int y, int width, int height) const {
    widget->setGeometry(Rect(x, y, width, height));
    if (id != 0) widget->setObjectName(QString::number(id));
}

QFont DialogUnits::DialogFont() {
    QFont font;
    font.setPointSize(8);
    return font;
}
