#include "config/io/settings_report.h"

#include "config/io/key_access.h"
#include "config/io/key_facts.h"
#include "config/io/monitor_geometry.h"
#include "core/config_record.h"
#include "core/settings.h"

#include <QSet>

const char kReportPasswordMask[] = "********";

using cfg::KeyType;

namespace {

// Hides the password of "scheme://user:password@host/..." and leaves the
// rest of the URL as it is. Only a user-info holds a password: the authority
// ends at the first "/", "?" or "#" (RFC 3986), its user-info at its last
// "@", and the password starts after the user-info's first ":". A password
// with any of "/?#" is written percent-encoded in a URL.
QString maskUrlPassword(const QString &url) {
  const int schemeEnd = url.indexOf(QLatin1String("://"));
  const int start = schemeEnd < 0 ? 0 : schemeEnd + 3;
  int end = start;
  while (end < url.size() && !QStringLiteral("/?#").contains(url.at(end)))
    ++end;
  if (end == start)
    return url;
  const int at = url.lastIndexOf(QLatin1Char('@'), end - 1);
  if (at < start)
    return url;
  const int colon = url.indexOf(QLatin1Char(':'), start);
  if (colon < 0 || colon > at)
    return url;
  return url.left(colon + 1) + QLatin1String(kReportPasswordMask) + url.mid(at);
}

// The cell text of one key before escaping.
QString valueText(const cfg::KeyInfo &k) {
  QString text;
  QTextStream s(&text);
  switch (k.type) {
  case KeyType::Bool:
    s << int(*static_cast<bool *>(k.storage));
    break;
  case KeyType::Int:
    s << *static_cast<int *>(k.storage);
    break;
  case KeyType::SmallInt:
    s << QChar(QLatin1Char(char(*static_cast<int8_t *>(k.storage))));
    break;
  case KeyType::Float:
    s << double(*static_cast<float *>(k.storage));
    break;
  case KeyType::Double:
    s << *static_cast<double *>(k.storage);
    break;
  case KeyType::String:
    s << *static_cast<QString *>(k.storage);
    break;
  case KeyType::Bytes:
    s << QString::fromUtf8(*static_cast<QByteArray *>(k.storage));
    break;
  case KeyType::StringSet:
    for (const QString &e : *static_cast<QSet<QString> *>(k.storage))
      s << e;
    break;
  case KeyType::Tag: {
    const char *tag = *static_cast<char **>(k.storage);
    if (tag)
      s << QString::fromLatin1(tag);
    break;
  }
  case KeyType::Color:
    colorReportText(s, *static_cast<QColor *>(k.storage));
    break;
  case KeyType::List: {
    for (int i = 0; i < k.listSize; ++i) {
      if (i > 0)
        s << ", ";
      if (k.listElement == KeyType::Bool)
        s << int(static_cast<bool *>(k.storage)[i]);
      else
        s << static_cast<int *>(k.storage)[i];
    }
    break;
  }
  }
  s.flush();
  switch (secretForm(k.key)) {
  case SecretForm::Whole:
    return QLatin1String(kReportPasswordMask);
  case SecretForm::UrlPassword:
    return maskUrlPassword(text);
  case SecretForm::None:
    break;
  }
  return text;
}

QString row(const QString &key, const QString &cell) {
  return QLatin1String("<tr><td>") + key.toHtmlEscaped() + QLatin1String("</td><td>") + cell +
         QLatin1String("</td></tr>\n");
}

} // namespace

QTextStream &colorReportText(QTextStream &stream, const QColor &color) {
  // An invalid colour names itself "#000000".
  stream << color.name();
  return stream;
}

QString geometryReportRow(const QString &key) {
  return geometryReportRow(key, desktopScreenGeometries());
}

QString geometryReportRow(const QString &key, const QList<QRect> &screens) {
  const QString format = QStringLiteral(". Format: x,y,w,h,display");
  const QVariant v = startupSetting(key);
  const int count = qMax(1, screens.size());
  QString message;
  if (v == QVariant(-1)) {
    message = row(key, QStringLiteral("Position wurde noch nicht gespeichert") + format);
  } else {
    const QString stored = v.toString();
    MonitorGeometry g;
    if (!parseMonitorGeometry(stored, g)) {
      message =
          row(key, QStringLiteral("Position %1 ist ungültig").arg(stored.toHtmlEscaped()) + format);
    } else if (g.screen >= count) {
      message =
          row(key, QStringLiteral(
                       "Befundfenster Befundmonitor %1 ist auf keinem gültigen Screen (0-%2), "
                       "verwerfe Geometrie (%3,%4) (%5,%6)")
                       .arg(g.screen)
                       .arg(count - 1)
                       .arg(g.x)
                       .arg(g.y)
                       .arg(g.w)
                       .arg(g.h));
    } else {
      return row(key, stored.toHtmlEscaped());
    }
  }
  const int f = qBound(0, cfg::start_on_monitor, count - 1);
  const QRect area = f < screens.size() ? screens.at(f) : QRect();
  const QString fallback = QStringLiteral("%1,%2,%3,%4,%5 (fallback)")
                               .arg(area.left() + 20)
                               .arg(area.top() + 50)
                               .arg(area.right() - area.left() - 59)
                               .arg(area.bottom() - area.top() - 149)
                               .arg(f);
  return message + row(key, fallback);
}

QString settingsReportHtml() {
  QString html;
  QTextStream s(&html, QIODevice::ReadWrite);
  s << "<H2>Settings</H2>\n"
    << "<table>\n";
  for (const cfg::KeyInfo &k : cfg::keyTable())
    s << row(QString::fromLatin1(k.key), valueText(k).toHtmlEscaped());
  s << geometryReportRow(QLatin1String(kAnamnesemonitorGeometry))
    << geometryReportRow(QLatin1String(kBefundmonitorGeometry));
  s << "</table>\n";
  s.flush();
  return html;
}
