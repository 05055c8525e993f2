#include "loader/tar_listing.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <limits>
#include <string_view>

namespace unpack {

namespace {

bool hasDotDot(const QString &path) {
  const auto components = path.split(QLatin1Char('/'));
  return components.contains(QStringLiteral(".."));
}

// The levels of a member's name; "." and empty parts are none.
int depthOf(const QString &path) {
  int depth = 0;
  for (const QStringRef &part : path.splitRef(QLatin1Char('/')))
    depth += !part.isEmpty() && part != QLatin1String(".");
  return depth;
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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// An integer as strftime's %Y or tar's own fallback prints it.
bool isInteger(std::string_view s) {
  return allDigits(!s.empty() && s[0] == '-' ? s.substr(1) : s);
}

bool isTwoDigits(std::string_view s, size_t at) {
  return s.size() >= at + 2 && isDigit(s[at]) && isDigit(s[at + 1]);
}

// Nanoseconds as --full-time prints them: none when zero, else a dot and at
// most nine digits without trailing zeros (pax keeps them, gnu and ustar not).
bool isFraction(std::string_view s) {
  return s.empty() || (s[0] == '.' && s.size() <= 10 && allDigits(s.substr(1)));
}

// YYYY-MM-DD; the year has as many digits as it needs and may be negative.
bool isDate(std::string_view s) {
  return s.size() >= 7 && isInteger(s.substr(0, s.size() - 6)) && s[s.size() - 6] == '-' &&
         isTwoDigits(s, s.size() - 5) && s[s.size() - 3] == '-' && isTwoDigits(s, s.size() - 2);
}

// HH:MM, or HH:MM:SS with its fraction.
bool isTime(std::string_view s) {
  if (!isTwoDigits(s, 0) || s.size() < 5 || s[2] != ':' || !isTwoDigits(s, 3))
    return false;
  return s.size() == 5 || (s[5] == ':' && isTwoDigits(s, 6) && isFraction(s.substr(8)));
}

// A stamp localtime cannot break down is printed as seconds since the epoch.
bool isSeconds(std::string_view s) {
  const size_t dot = std::min(s.find('.'), s.size());
  return isInteger(s.substr(0, dot)) && isFraction(s.substr(dot));
}

// The blank-separated fields at the start of a listing line.
class Fields {
public:
  explicit Fields(std::string_view line) : rest_(line) {}
  // Up to the next blank.
  std::string_view next() {
    const size_t end = std::min(rest_.find(' '), rest_.size());
    const std::string_view field = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return field;
  }
  // A run of blanks; false when there is none.
  bool blanks() {
    const size_t end = std::min(rest_.find_first_not_of(' '), rest_.size());
    rest_.remove_prefix(end);
    return end > 0;
  }
  bool blank() {
    if (rest_.empty() || rest_[0] != ' ')
      return false;
    rest_.remove_prefix(1);
    return true;
  }
  std::string_view rest() const { return rest_; }

private:
  std::string_view rest_;
};

qint64 sizeOf(std::string_view digits) {
  constexpr qint64 kMax = std::numeric_limits<qint64>::max();
  qint64 n = 0;
  for (char c : digits) {
    if (n > (kMax - (c - '0')) / 10)
      return kMax;
    n = n * 10 + (c - '0');
  }
  return n;
}

} // namespace

// GNU tar prints "MODE OWNER SIZE STAMP NAME", each column padded to the
// widest entry so far: SIZE right-aligned, STAMP left-aligned. So a blank run
// ends each field, and the name starts after all blanks behind the stamp.
ListingEntry checkListingLine(const QByteArray &raw, qint64 *size, QString *why) {
  const std::string_view line(raw.constData(), size_t(raw.size()));
  const QString text = QString::fromUtf8(raw.constData(), raw.size());
  const auto refuse = [&] {
    *why = QStringLiteral("Unerlaubter Eintrag im Archiv: %1").arg(text);
    return ListingEntry::Refused;
  };
  *size = 0;
  // --quoting-style=escape writes every control byte as an escape.
  if (std::any_of(line.begin(), line.end(), [](char c) { return uchar(c) < 0x20 || c == 0x7f; }))
    return refuse();
  Fields fields(line);
  const std::string_view mode = fields.next();
  if (mode.size() != 10 || !fields.blanks())
    return refuse();
  static constexpr std::string_view kCreated = "Creating directory: ";
  if (fields.rest().substr(0, kCreated.size()) == kCreated)
    return ListingEntry::MadeDirectory;
  const char type = mode[0];
  if (type != '-' && type != 'd' && type != 'l' && type != 'h')
    return refuse();
  if (fields.next().empty() || !fields.blanks())
    return refuse();
  const std::string_view bytes = fields.next();
  if (!allDigits(bytes) || !fields.blanks())
    return refuse();
  const std::string_view stamp = fields.next();
  if (isDate(stamp)) {
    if (!fields.blank() || !isTime(fields.next()))
      return refuse();
  } else if (!isSeconds(stamp)) {
    return refuse();
  }
  if (!fields.blanks() || fields.rest().empty())
    return refuse();
  *size = sizeOf(bytes);
  QString name = QString::fromUtf8(fields.rest().data(), int(fields.rest().size()));
  QString target;
  if (type == 'l' || type == 'h') {
    const QString sep = type == 'l' ? QStringLiteral(" -> ") : QStringLiteral(" link to ");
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
  else if (depthOf(name) > kMaxPathDepth)
    *why = QStringLiteral("Pfad im Archiv tiefer als %1 Ebenen: %2")
               .arg(QString::number(kMaxPathDepth), name);
  else if (type == 'l' && !linkStaysInside(name, target))
    *why = QStringLiteral("Link zeigt aus dem Archiv heraus: %1").arg(name);
  else if (type == 'h' && (target.startsWith(QLatin1Char('/')) || hasDotDot(target)))
    *why = QStringLiteral("Unerlaubter Link im Archiv: %1").arg(name);
  return why->isEmpty() ? ListingEntry::Member : ListingEntry::Refused;
}

} // namespace unpack
