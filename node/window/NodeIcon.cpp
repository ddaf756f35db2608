#include "NodeIcon.h"

#include <QPainter>
#include <QPixmap>

QIcon MakeNodeIcon() {
    // One 48 x 48 image: a node (a filled circle) with two links leaving it.
    QPixmap image(48, 48);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(40, 40, 40), 4));
    painter.drawLine(24, 24, 4, 8);
    painter.drawLine(24, 24, 44, 8);
    painter.setBrush(QColor(0, 110, 190));
    painter.drawEllipse(QPoint(24, 28), 15, 15);
    painter.end();
    return QIcon(image);
}
