#include "loader/tar_listing.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <limits>

namespace update {

namespace {

bool hasDotDot(const QString &path) {
  const auto parts = path.split(QLatin1Char('/'));
  return parts.contains(QStringLiteral(".."));
}

// Does `target`, seen from the directory of member `name`, stay inside the tree?
bool linkStaysInside(const QString &name, const QString &target) {
  if (target.startsWith(QLatin1Char('/')))
    return false;
  QString dir = QFileInfo(name).path();
  QString joined = QDir::cleanPath(dir + QLatin1Char('/') + target);
  return joined != QLatin1String("..") && !joined.startsWith(QLatin1String("../")) &&
         !joined.startsWith(QLatin1Char('/'));
}

} // namespace

ListingEntry checkListingLine(const QByteArray &raw, qint64 *size, QString *why) {
  static const QRegularExpression line(
      QStringLiteral("^([-dlh])\\S{9}\\S*\\s+\\S+\\s+(\\d+)\\s+\\d{4}-\\d\\d-\\d\\d\\s+"
                     "\\d\\d:\\d\\d(?::\\d\\d)?\\s(.+)$"));
  static const QRegularExpression created(QStringLiteral("^\\S{10} +Creating directory: "));
  const QString text = QString::fromUtf8(raw);
  *size = 0;
  if (created.match(text).hasMatch())
    return ListingEntry::MadeDirectory;
  auto m = line.match(text);
  if (!m.hasMatch()) {
    *why = QStringLiteral("Unerlaubter Eintrag im Archiv: %1").arg(text);
    return ListingEntry::Refused;
  }
  bool ok = false;
  *size = m.capturedRef(2).toLongLong(&ok);
  if (!ok)
    *size = std::numeric_limits<qint64>::max();
  const QChar type = m.captured(1).at(0);
  QString name = m.captured(3);
  QString target;
  if (type == QLatin1Char('l') || type == QLatin1Char('h')) {
    const QString sep =
        type == QLatin1Char('l') ? QStringLiteral(" -> ") : QStringLiteral(" link to ");
    const int at = name.indexOf(sep);
    if (at < 0 || name.indexOf(sep, at + 1) >= 0) {
      *why = QStringLiteral("Unklarer Link im Archiv: %1").arg(text);
      return ListingEntry::Refused;
    }
    target = name.mid(at + sep.size());
    name = name.left(at);
  }
  if (name.startsWith(QLatin1Char('/')) || hasDotDot(name))
    *why = QStringLiteral("Unerlaubter Pfad im Archiv: %1").arg(name);
  else if (type == QLatin1Char('l') && !linkStaysInside(name, target))
    *why = QStringLiteral("Link zeigt aus dem Archiv heraus: %1").arg(name);
  else if (type == QLatin1Char('h') && (target.startsWith(QLatin1Char('/')) || hasDotDot(target)))
    *why = QStringLiteral("Unerlaubter Link im Archiv: %1").arg(name);
  return why->isEmpty() ? ListingEntry::Member : ListingEntry::Refused;
}

} // namespace update
