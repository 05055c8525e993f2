#pragma once

// Window geometry texts "x,y,w,h,screen" of the two monitor windows, in
// desktop coordinates; screen 0 is the primary screen.

#include <QList>
#include <QRect>
#include <QString>

struct MonitorGeometry {
  int x = 0, y = 0, w = 0, h = 0, screen = 0;
};

// Reads the five comma-separated numbers at the start of `text` as
// "%d,%d,%d,%d,%d" does (blanks before a number, none before a comma);
// anything after the fifth is ignored. False when fewer than five were read
// or a number does not fit an int.
bool parseMonitorGeometry(const QString &text, MonitorGeometry &out);

// Full geometries of the attached screens, primary first; empty without a
// GUI application.
QList<QRect> desktopScreenGeometries();

// True when the window lies wholly (edges included) on the screen it names
// among `screens`; screen -1 means screen 0.
bool monitorGeometryFits(const MonitorGeometry &g, const QList<QRect> &screens);
