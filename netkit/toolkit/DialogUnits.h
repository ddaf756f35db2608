// Public. Places Qt widgets by dialog units, as the windows are laid out.
#pragma once

#include <QFont>
#include <QRect>

class QWidget;

// x: one unit is a quarter of the font's average character width; y: one
// unit is an eighth of its character height.
class DialogUnits {
  public:
    explicit DialogUnits(const QFont& font);

    int X(int units) const;
    int Y(int units) const;
    QRect Rect(int x, int y, int width, int height) const;
    // Sets the widget's geometry from dialog units and, when id is not 0,
    // its object name to the id's decimal text so that it can be found.
    void Place(QWidget* widget, int id, int x, int y, int width, int height) const;

    // The dialogs' font: the desktop's default UI font at 8 points.
    static QFont DialogFont();

  private:
    double unitX;
    double unitY;
};

// Finds the control with the given id among parent's descendants.
template <typename T>
T* FindControl(const QWidget* parent, int id);

#include <QString>
#include <QWidget>

template <typename T>
T* FindControl(const QWidget* parent, int id) {
    return parent->findChild<T*>(QString::number(id));
}
