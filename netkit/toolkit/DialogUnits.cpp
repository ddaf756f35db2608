#include "DialogUnits.h"

#include <QFontMetricsF>
#include <QWidget>
#include <cmath>

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetricsF metrics(font);
    // Base units as the dialog manager defines them: the extent of the 52
    // Latin letters halved to a whole average width, and the whole cell
    // height. Rounding like this keeps the fixed pixel offsets that the
    // windows use in step with their dialog-unit layout.
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const int extent = static_cast<int>(metrics.horizontalAdvance(letters));
    const int baseWidth = (extent / 26 + 1) / 2;
    const int baseHeight = static_cast<int>(std::ceil(metrics.height()));
    unitX = baseWidth / 4.0;
    unitY = baseHeight / 8.0;
}

int DialogUnits::X(int units) const {
    return static_cast<int>(std::lround(units * unitX));
}
int DialogUnits::Y(int units) const {
    return static_cast<int>(std::lround(units * unitY));
}

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
    return QRect(X(x), Y(y), X(width), Y(height));
}

void DialogUnits::Place(QWidget* widget, int id, int x, int y, int width, int height) const {
    widget->setGeometry(Rect(x, y, width, height));
    if (id != 0)
        widget->setObjectName(QString::number(id));
}

QFont DialogUnits::DialogFont() {
    // Arial metrics (Liberation Sans on Debian) at 8 points: the proportions
    // the windows' layouts were drawn for.
    QFont font(QStringLiteral("Arial"));
    font.setPointSize(8);
    return font;
}
