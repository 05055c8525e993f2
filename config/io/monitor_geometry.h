#pragma once

// Window geometry texts "x,y,w,h,screen" of the two monitor windows.

#include <QRect>
#include <QString>

struct MonitorGeometry {
  int x = 0, y = 0, w = 0, h = 0, screen = 0;
  QRect rect() const { return QRect(x, y, w, h); }
};

// Reads the five comma-separated numbers at the start of `text`; anything
// after the fifth is ignored. False when fewer than five were read.
bool parseMonitorGeometry(const QString &text, MonitorGeometry &out);

// Stores `value` unchanged under `key` in "StartupSettings" when the window
// lies wholly on the screen it names; ConfigStored (0) or ConfigBadValue.
int setMonitorGeometry(const QString &key, const QString &value);
