/*
 * Reads lines whose keys are dotted paths with bracketed indexes and stores the value in the
 * archive, tenant or burner the path names. SubKey() classifies each part through its index code,
 * parseKeyPath() collects the parts, and the two apply functions match them against the known
 * names. Entries missing below a named index are created on the way, so lines may come in any
 * order. Unknown names set nothing.
 */
#include "config/subkey.h"

#include "config/archiv_list.h"
#include "config/config_file_text.h"
#include "core/log/logging.h"

#include <QHostAddress>
#include <QString>
#include <QtGlobal>
#include <cstring>

KeyPathElement SubKey(const QByteArray &part, bool isLast) {
  KeyPathElement e;
  const int open = part.indexOf('[');
  if (open < 0) {
    e.name = part;
    e.index = isLast ? -2 : -1;
    return e;
  }
  if (!part.endsWith(']')) {
    qDebug("SubKey() error: invalid string %s!!!\n", log_text(part).constData());
    e.index = -3;
    return e;
  }
  // For "mandant[12]", open is 7 and the size 11, so the two characters from position 8 on, "12",
  // are the number. "a[1][2]" yields "1][2" and fails the digit test.
  e.name = part.left(open);
  // Digits only: a sign, a blank or any other character makes the part malformed.
  const QString number = QString::fromUtf8(part.mid(open + 1, part.size() - open - 2));
  // Rejects "[]"; toInt() then clears ok for a number too large for an int.
  bool ok = !number.isEmpty();
  for (QChar c : number)
    ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
  const int index = ok ? number.toInt(&ok, 10) : -1;
  if (ok && index >= 0) {
    e.index = index;
  } else {
    qDebug("SubKey() error: invalid index in %s!!!\n", log_text(part).constData());
    e.index = -3;
  }
  return e;
}

QList<KeyPathElement> parseKeyPath(const QByteArray &key) {
  // The split gives at least one part even for an empty key, which is why callers may read path[0]
  // unchecked.
  const QList<QByteArray> parts = key.split('.');
  QList<KeyPathElement> path;
  path.reserve(parts.size());
  for (int i = 0; i < parts.size(); ++i)
    path.append(SubKey(parts[i], i == parts.size() - 1));
  return path;
}

namespace {

// Cuts at the first '=', so the value may contain more of them.
bool splitLine(const char *line, QByteArray &key, QByteArray &value) {
  const char *eq = line ? std::strchr(line, '=') : nullptr;
  if (!eq)
    return false;
  key = cfgtext::trimmed(QByteArray(line, int(eq - line)).constData());
  value = cfgtext::trimmed(eq + 1);
  return true;
}

// Index -2 marks an unbracketed last part, so a path that goes on after the field name does not
// match.
bool isField(const QList<KeyPathElement> &path, int i, const char *name) {
  return path.size() > i && path[i].index == -2 && path[i].name == name;
}

// Takes literal addresses only; no host name is looked up. Other text gives a null address, which
// replaces the earlier value.
QHostAddress addressOf(const QByteArray &value) {
  QHostAddress a;
  if (!a.setAddress(QString::fromUtf8(value)))
    return QHostAddress();
  return a;
}

} // namespace

void applyArchivePathLine(const char *line, ArchiveCollection &archives) {
  QByteArray key, value;
  if (!splitLine(line, key, value))
    return;
  const QList<KeyPathElement> path = parseKeyPath(key);
  // The negative codes for missing or malformed brackets fail here too.
  if (path[0].name != "archiv" || path[0].index < 0 || path[0].index > kMaxKeyPathIndex)
    return;
  const int n = path[0].index;
  // With no archives yet, "archiv[2]" creates three. This happens before the rest of the path is
  // checked.
  while (int(archives.size()) <= n)
    archives.push_back(std::make_unique<ARCHIV>());
  ARCHIV &a = *archives[size_t(n)];
  if (path.size() < 2)
    return;
  const KeyPathElement &e1 = path[1];
  if (e1.index >= 0) {
    if (e1.name != "mandant" || e1.index > kMaxKeyPathIndex)
      return;
    if (e1.index >= a.mandanten.size()) {
      // Growth only: the per-index bound alone still lets 1000 archives of
      // 1000 tenants each through.
      qint64 total = 0;
      for (const auto &other : archives)
        total += other->mandanten.size();
      // Counts only the tenants to be added: index 5 in an archive that holds 3 adds 3.
      if (total + (e1.index + 1 - a.mandanten.size()) > kMaxKeyPathTenants)
        return;
    }
    while (a.mandanten.size() <= e1.index) {
      Mandant m;
      // Tenants created only to reach the index stay disabled.
      m.enabled = false;
      a.mandanten.append(m);
    }
    // Bound after the growth, since appending may move the list's elements.
    Mandant &m = a.mandanten[e1.index];
    if (isField(path, 2, "name"))
      m.name = QString::fromUtf8(value);
    else if (isField(path, 2, "code"))
      m.setCodes(value);
    return;
  }
  if (e1.index == -1) {
    if (e1.name == "param") {
      if (isField(path, 2, "default_mandant"))
        a.default_mandant = QString::fromUtf8(value);
    } else if (e1.name == "https") {
      if (isField(path, 2, "port")) {
        a.port = QString::fromUtf8(value).toInt(); // no number gives 0
      } else if (isField(path, 2, "active")) {
        a.protocol = cfgtext::truthText(value.constData()) ? 1 : 0;
      }
    }
    return;
  }
  // Only -3, a malformed part, is stopped here; what follows handles a plain last part.
  if (e1.index != -2)
    return;
  const QByteArray &f = e1.name;
  if (f == "id")
    a.id = value;
  else if (f == "menu_name")
    a.menu_name = QString::fromUtf8(value);
  else if (f == "dns_name")
    a.dns_name = QString::fromUtf8(value);
  else if (f == "backup_dns_name")
    a.backup_dns_name = QString::fromUtf8(value);
  else if (f == "cgidbsrv_path")
    a.cgidbsrv_path = QString::fromUtf8(value);
  else if (f == "highspeed_patientsearch_address")
    a.highspeed_patientsearch_address = addressOf(value);
  else if (f == "highspeed_fssrv_proxy")
    a.highspeed_fssrv_proxy = addressOf(value);
  else if (f == "address_private")
    a.address_private = addressOf(value);
}

void applyCdBurnerPathLine(const char *line) {
  QByteArray key, value;
  if (!splitLine(line, key, value))
    return;
  const QList<KeyPathElement> path = parseKeyPath(key);
  if (path[0].name != "cdburn" || path[0].index < 0 || path[0].index > kMaxKeyPathIndex)
    return;
  const int n = path[0].index;
  while (cdBurners.size() <= n)
    cdBurners.append(CdBurner(QString(""), QString(""), QString("")));
  // Taken after the appends, which would invalidate an earlier reference.
  CdBurner &b = cdBurners[n];
  if (isField(path, 1, "name"))
    b.name = QString::fromUtf8(value);
  else if (isField(path, 1, "code"))
    b.host = QString::fromUtf8(value);
  else if (isField(path, 1, "active"))
    b.job_dir = QString::fromUtf8(value);
}
