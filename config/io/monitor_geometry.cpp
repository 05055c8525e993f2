#include "config/io/monitor_geometry.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QScreen>

#include <climits>
#include <cstdint>

namespace {

bool isCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One "%d": optional white space, an optional sign, at least one digit.
bool readInt(const char *&p, int &out) {
  while (isCSpace(*p))
    ++p;
  bool negative = false;
  if (*p == '+' || *p == '-')
    negative = *p++ == '-';
  if (*p < '0' || *p > '9')
    return false;
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > int64_t(INT_MAX) + 1)
      return false;
  }
  if (negative)
    v = -v;
  if (v < INT_MIN || v > INT_MAX)
    return false;
  out = int(v);
  return true;
}

} // namespace

bool parseMonitorGeometry(const QString &text, MonitorGeometry &out) {
  const QByteArray bytes = text.toLocal8Bit();
  const char *p = bytes.constData();
  int *fields[5] = {&out.x, &out.y, &out.w, &out.h, &out.screen};
  MonitorGeometry g;
  int *parsed[5] = {&g.x, &g.y, &g.w, &g.h, &g.screen};
  for (int i = 0; i < 5; ++i) {
    if (i > 0 && *p++ != ',')
      return false;
    if (!readInt(p, *parsed[i]))
      return false;
  }
  for (int i = 0; i < 5; ++i)
    *fields[i] = *parsed[i];
  return true;
}

QList<QRect> desktopScreenGeometries() {
  QList<QRect> rects;
  if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
    return rects;
  for (QScreen *s : QGuiApplication::screens())
    rects << s->geometry();
  return rects;
}

bool monitorGeometryFits(const MonitorGeometry &g, const QList<QRect> &screens) {
  const int count = qMax(1, screens.size());
  if (g.screen >= count || g.screen < -1)
    return false;
  const int index = g.screen < 0 ? 0 : g.screen;
  const QRect area = index < screens.size() ? screens.at(index) : QRect();
  if (area.isNull() || (g.w == 0 && g.h == 0))
    return false;
  // Edges as QRect::contains sees them (a negative size swaps the edges),
  // in 64 bits so extreme numbers cannot overflow.
  const auto extent = [](int64_t start, int64_t size, int64_t &lo, int64_t &hi) {
    const int64_t end = start + size - 1;
    lo = size < 0 ? end : start;
    hi = size < 0 ? start : end;
  };
  int64_t wl, wr, wt, wb, al, ar, at, ab;
  extent(g.x, g.w, wl, wr);
  extent(g.y, g.h, wt, wb);
  extent(area.x(), area.width(), al, ar);
  extent(area.y(), area.height(), at, ab);
  return wl >= al && wr <= ar && wt >= at && wb <= ab;
}
