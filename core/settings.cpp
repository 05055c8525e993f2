#include "core/settings.h"

#include "core/config_record.h"
#include "core/log_text.h"
#include "core/program_boxes_iface.h"
#include "core/settings_values.h"
#include "core/unique_fd.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QSettings>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString settingsApplicationName;
QString systemSettingsFile;
QStringList systemSettingsFiles;
QString userSettingsFile;
QString activeSettingsFile;

namespace {

const QString kOrganisation = QStringLiteral("HalcyraPacs");
const QString kApplication = QStringLiteral("TolvarViewer");
const QString kStartup = QStringLiteral("StartupSettings");
const QString kMonitor = QStringLiteral("MonitorSettings");

// The suffix becomes part of a file name: nothing that could leave the
// settings directory or change the file's kind.
bool registryIdUsable(const QString &id) {
  static const QRegularExpression ok(QStringLiteral("^[A-Za-z0-9._-]+$"));
  return ok.match(id).hasMatch();
}

// What the one check of a settings file found.
struct FileCheck {
  QString why;        // empty: missing or readable
  long long size = 0; // of a file larger than kMaxSettingsFileSize
};

// The last verdict on a file, kept while the file is the same: the content
// check reads the whole file, and readers ask for every key.
struct Verdict {
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime, ctime;
  QString why;
};

bool sameFile(const struct stat &st, const Verdict &v) {
  return st.st_dev == v.dev && st.st_ino == v.ino && st.st_size == v.size &&
         st.st_mtim.tv_sec == v.mtime.tv_sec && st.st_mtim.tv_nsec == v.mtime.tv_nsec &&
         st.st_ctim.tv_sec == v.ctime.tv_sec && st.st_ctim.tv_nsec == v.ctime.tv_nsec;
}

// Bytes the INI reader does not read as they are: it stops a line at a NUL
// and takes a UTF-16 file for Latin-1 garbage.
QString contentProblem(int fd, QByteArray *bytes) {
  char buf[65536];
  bool first = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return QString::fromLocal8Bit(std::strerror(errno));
    }
    if (n == 0)
      return QString();
    if (first && n >= 2 &&
        ((buf[0] == '\xff' && buf[1] == '\xfe') || (buf[0] == '\xfe' && buf[1] == '\xff')))
      return QStringLiteral("UTF-16 statt UTF-8");
    first = false;
    if (std::memchr(buf, 0, size_t(n)))
      return QStringLiteral("enthaelt NUL-Bytes");
    // A file that grows while it is read stops at the bound too.
    if (bytes->size() + n > kMaxSettingsFileSize)
      return QStringLiteral("groesser als %1 Bytes").arg(kMaxSettingsFileSize);
    bytes->append(buf, int(n));
  }
}

// The logical lines of an INI file as the reader splits them: at '\n' or
// '\r', a line that ends in a backslash going on in the next; blanks around
// them dropped, empty ones left out.
QList<QByteArray> iniLines(const QByteArray &bytes) {
  QList<QByteArray> lines;
  QByteArray current;
  int from = 0;
  while (from <= bytes.size()) {
    int end = from;
    while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r')
      ++end;
    current += bytes.mid(from, end - from);
    from = end + 1;
    if (current.endsWith('\\') && from < bytes.size()) {
      current.chop(1);
      continue;
    }
    current = current.trimmed();
    if (!current.isEmpty())
      lines << current;
    current.clear();
  }
  return lines;
}

// The one check every access makes. With `bytes`, a readable file's
// content goes there.
FileCheck checkSettingsFile(const QString &file, QByteArray *bytes = nullptr) {
  FileCheck c;
  if (file.isEmpty())
    return c;
  // Non-blocking: a FIFO in the file's place must not hold the start. The
  // kind is judged on what was opened, not on a name looked at before.
  UniqueFd fd(
      ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    // Missing, or a path whose folder part is a file: no settings file. A
    // link that leads nowhere is a file that was meant to be there.
    if (err == ENOENT || err == ENOTDIR) {
      struct stat link;
      if (::lstat(QFile::encodeName(file).constData(), &link) == 0)
        c.why = QStringLiteral("Verweis ohne Ziel");
      return c;
    }
    c.why = QString::fromLocal8Bit(std::strerror(err));
    return c;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    c.why = QString::fromLocal8Bit(std::strerror(errno));
    return c;
  }
  if (!S_ISREG(st.st_mode)) {
    c.why = QStringLiteral("keine regulaere Datei");
    return c;
  }
  if (st.st_size > kMaxSettingsFileSize) {
    c.why = QStringLiteral("groesser als %1 Bytes").arg(kMaxSettingsFileSize);
    c.size = st.st_size;
    return c;
  }
  static QHash<QString, Verdict> verdicts;
  const auto known = verdicts.constFind(file);
  if (!bytes && known != verdicts.constEnd() && sameFile(st, *known)) {
    c.why = known->why;
    return c;
  }
  // What QSettings calls a format error (a '#' line, a line without '=')
  // it reads past; only these bytes make it read something else, and a
  // stored value it cannot decode ends the process as it parses the group.
  QByteArray content;
  c.why = contentProblem(fd.get(), &content);
  fd.reset();
  if (c.why.isEmpty())
    c.why = settingsValuesProblem(content);
  if (bytes && c.why.isEmpty())
    *bytes = content;
  verdicts.insert(file, Verdict{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, c.why});
  return c;
}

// Whether QSettings may open the file: it is missing (reads as empty) or
// passes the check. One warning per file and reason otherwise; QSettings
// parses a file whole into memory, so one larger than kMaxSettingsFileSize
// is neither read nor written.
bool settingsFileUsable(const QString &file) {
  const FileCheck c = checkSettingsFile(file);
  if (c.why.isEmpty())
    return true;
  static QSet<QString> warned;
  const QString once = file + QLatin1Char('\n') + c.why;
  if (!warned.contains(once)) {
    warned.insert(once);
    if (c.size > 0)
      qWarning("%s: settings file of %lld bytes is larger than %lld bytes; it is neither read nor "
               "written",
               qPrintable(file), c.size, kMaxSettingsFileSize);
    else
      qWarning("%s: settings file cannot be read (%s); it is neither read nor written",
               qPrintable(file), qPrintable(c.why));
  }
  return false;
}

// The value stored under group/key, or nothing.
std::optional<QVariant> lookup(const QString &file, const QString &group, const QString &key) {
  if (!settingsFileUsable(file))
    return std::nullopt;
  QSettings s(file, QSettings::IniFormat);
  s.setFallbacksEnabled(false);
  s.beginGroup(group);
  if (!s.contains(key))
    return std::nullopt;
  return s.value(key);
}

// The first system file's value, in the files' order.
std::optional<QVariant> lookupSystem(const QString &group, const QString &key) {
  for (const QString &file : qAsConst(systemSettingsFiles))
    if (auto v = lookup(file, group, key))
      return v;
  return std::nullopt;
}

// A stored value as an int; a text that is not a number counts as absent.
std::optional<int> asInt(const QVariant &v) {
  bool ok = false;
  int i = v.toInt(&ok);
  if (!ok)
    return std::nullopt;
  return i;
}

std::optional<double> asDouble(const QVariant &v) {
  bool ok = false;
  double d = v.toDouble(&ok);
  if (!ok)
    return std::nullopt;
  return d;
}

QString askUserFileText() {
  return QObject::tr("Zugriff auf systemweite Registry nicht gestattet. Wollen Sie die "
                     "Einstellung für den aktuellen Benutzer abspeichern?");
}

QString userFileFailedText() {
  return QObject::tr("Zugriff auf Benutzer-Registry nicht gestattet. Die Einstellung wird "
                     "nicht gespeichert.");
}

bool askForUserFile() {
  return showWarningBox(askUserFileText(), QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
         QMessageBox::Yes;
}

void reportUserFileFailed() {
  showWarningBox(userFileFailedText(), QMessageBox::Ok, QMessageBox::NoButton);
}

// Opens file, runs write when it is usable and syncs; true when the write
// reached the file without error.
template <typename Write> bool writeFile(const QString &file, Write write) {
  if (!settingsFileUsable(file))
    return false;
  QSettings s(file, QSettings::IniFormat);
  s.setFallbacksEnabled(false);
  if (s.status() != QSettings::NoError || !s.isWritable())
    return false;
  write(s);
  s.sync();
  return s.status() == QSettings::NoError;
}

void writeMonitorArray(QSettings &s, const QList<MonitorEntry> &list) {
  s.beginGroup(kMonitor);
  s.beginWriteArray(QStringLiteral("Monitor"), list.size());
  for (int i = 0; i < list.size(); ++i) {
    s.setArrayIndex(i);
    s.setValue(QStringLiteral("screen"), list[i].screen);
    s.setValue(QStringLiteral("geometry"), list[i].geometry);
    s.setValue(QStringLiteral("identifier"), list[i].identifier);
  }
  s.endArray();
  s.endGroup();
}

QList<MonitorEntry> readMonitorArray(const QString &file) {
  QList<MonitorEntry> list;
  if (!settingsFileUsable(file))
    return list;
  QSettings s(file, QSettings::IniFormat);
  s.setFallbacksEnabled(false);
  s.beginGroup(kMonitor);
  const int n = s.beginReadArray(QStringLiteral("Monitor"));
  if (n > kMaxMonitorEntries)
    qWarning("%s: the monitor list holds %d entries; only the first %d are used", qPrintable(file),
             n, kMaxMonitorEntries);
  for (int i = 0; i < qMin(n, kMaxMonitorEntries); ++i) {
    s.setArrayIndex(i);
    MonitorEntry e;
    e.screen = s.value(QStringLiteral("screen")).toInt();
    e.geometry = s.value(QStringLiteral("geometry")).toRect();
    e.identifier = s.value(QStringLiteral("identifier")).toString();
    list << e;
  }
  s.endArray();
  s.endGroup();
  return list;
}

// QSettings' file name for our organisation and app in scope, found without
// opening any settings file: a QSettings object reads every file it names
// (the organisation-wide ones too) as it is made, before a size could be
// checked. A probe organisation that no file belongs to gives the directory.
QString settingsFileName(QSettings::Scope scope, const QString &app) {
  const QString probeOrg =
      QStringLiteral(".settings-probe-%1").arg(QCoreApplication::applicationPid());
  const QString probeTail = probeOrg + QStringLiteral("/p.ini");
  const QString probe =
      QSettings(QSettings::IniFormat, scope, probeOrg, QStringLiteral("p")).fileName();
  if (!probe.endsWith(probeTail))
    return QString();
  return probe.left(probe.size() - probeTail.size()) + kOrganisation + QLatin1Char('/') + app +
         QStringLiteral(".ini");
}

// The system-scope files of app: each absolute folder of XDG_CONFIG_DIRS in
// its order, /etc/xdg (the XDG default) when it is not among them, and
// QSettings' own file last when it is none of these.
QStringList systemFileNames(const QString &app, const QString &qtOwn) {
  QStringList dirs;
  for (const QString &d :
       QFile::decodeName(qgetenv("XDG_CONFIG_DIRS")).split(QLatin1Char(':'), Qt::SkipEmptyParts))
    // Relative entries are invalid by the XDG rules.
    if (QDir::isAbsolutePath(d) && !dirs.contains(QDir::cleanPath(d)))
      dirs << QDir::cleanPath(d);
  if (!dirs.contains(QStringLiteral("/etc/xdg")))
    dirs << QStringLiteral("/etc/xdg");
  QStringList files;
  for (const QString &d : qAsConst(dirs))
    files << d + QLatin1Char('/') + kOrganisation + QLatin1Char('/') + app + QStringLiteral(".ini");
  if (!qtOwn.isEmpty() && !files.contains(QDir::cleanPath(qtOwn)))
    files << qtOwn;
  return files;
}

} // namespace

QString settingsFileUnreadable(const QString &file) { return checkSettingsFile(file).why; }

std::optional<QVariant> settingInFile(const QString &file, const QString &group,
                                      const QString &key) {
  return lookup(file, group, key);
}

bool settingsFileNamesKey(const QString &file, const QString &group, const QString &key) {
  QByteArray bytes;
  if (!checkSettingsFile(file, &bytes).why.isEmpty())
    return false;
  // As the INI reader takes names apart: blanks around them, %XX escapes;
  // and the quotes it keeps as part of the name.
  auto name = [](QByteArray text) {
    text = text.trimmed();
    if (text.size() >= 2 && text.startsWith('"') && text.endsWith('"'))
      text = text.mid(1, text.size() - 2).trimmed();
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text));
  };
  bool inGroup = false;
  for (const QByteArray &line : iniLines(bytes)) {
    if (line.startsWith(';') || line.startsWith('#'))
      continue;
    if (line.startsWith('[')) {
      const int close = line.indexOf(']');
      inGroup =
          name(line.mid(1, close < 0 ? -1 : close - 1)).compare(group, Qt::CaseInsensitive) == 0;
      continue;
    }
    const int equals = line.indexOf('=');
    if (inGroup &&
        name(equals < 0 ? line : line.left(equals)).compare(key, Qt::CaseInsensitive) == 0)
      return true;
  }
  return false;
}

void initSettingsNames() {
  settingsApplicationName = kApplication;
  if (!cfg::registry_id.isEmpty()) {
    if (registryIdUsable(cfg::registry_id))
      settingsApplicationName += QLatin1Char('_') + cfg::registry_id;
    else
      qWarning("registry_id \"%s\" ignored for the settings file names: only letters, digits, "
               "'.', '_' and '-' are allowed",
               log_text(cfg::registry_id).constData());
  }
  systemSettingsFile = settingsFileName(QSettings::SystemScope, settingsApplicationName);
  systemSettingsFiles = systemFileNames(settingsApplicationName, systemSettingsFile);
  userSettingsFile = settingsFileName(QSettings::UserScope, settingsApplicationName);
  activeSettingsFile = userSettingsFile;
}

void resetSettingsNames() {
  settingsApplicationName.clear();
  systemSettingsFile.clear();
  systemSettingsFiles.clear();
  userSettingsFile.clear();
  activeSettingsFile.clear();
}

void setStartupSetting(const QString &key, const QVariant &value) {
  if (!settingsFileUsable(activeSettingsFile))
    return;
  QSettings s(activeSettingsFile, QSettings::IniFormat);
  s.setFallbacksEnabled(false);
  s.beginGroup(kStartup);
  s.setValue(key, value);
  s.endGroup();
}

void removeStartupSetting(const QString &key) {
  if (!settingsFileUsable(activeSettingsFile))
    return;
  QSettings s(activeSettingsFile, QSettings::IniFormat);
  s.setFallbacksEnabled(false);
  s.beginGroup(kStartup);
  s.remove(key);
  s.endGroup();
}

QVariant readSettingUserOverrides(const QString &group, const QString &key,
                                  const QVariant &defaultValue) {
  if (auto v = lookup(activeSettingsFile, group, key))
    return *v;
  return lookupSystem(group, key).value_or(defaultValue);
}

std::optional<QVariant> findSettingSystemWins(const QString &group, const QString &key) {
  if (auto v = lookupSystem(group, key))
    return v;
  return lookup(activeSettingsFile, group, key);
}

QVariant readSettingSystemWins(const QString &group, const QString &key) {
  return findSettingSystemWins(group, key).value_or(QVariant(-1));
}

QVariant startupSetting(const QString &key) {
  return readSettingUserOverrides(kStartup, key, QVariant(-1));
}

std::optional<QVariant> findStartupSetting(const QString &key) {
  if (auto v = lookup(activeSettingsFile, kStartup, key))
    return v;
  return lookupSystem(kStartup, key);
}

QVariant startupSettingSystemWins(const QString &key) {
  return readSettingSystemWins(kStartup, key);
}

std::optional<QVariant> findStartupSettingSystemWins(const QString &key) {
  return findSettingSystemWins(kStartup, key);
}

bool startupSettingInt(int &out, const char *key) {
  std::optional<int> i = asInt(startupSetting(QString::fromLatin1(key)));
  if (!i || *i < 0)
    return false;
  out = *i;
  return true;
}

bool startupSettingBool(bool &inout, const char *key) {
  inout = readSettingUserOverrides(kStartup, QString::fromLatin1(key), QVariant(inout)).toBool();
  return true;
}

bool startupSettingDouble(double &out, const char *key) {
  std::optional<double> d = asDouble(startupSetting(QString::fromLatin1(key)));
  if (!d || *d < 0)
    return false;
  out = *d;
  return true;
}

bool startupSettingString(QString &out, const char *key) {
  QVariant v = readSettingUserOverrides(kStartup, QString::fromLatin1(key), QVariant(QString()));
  QString s = v.toString();
  if (s.isEmpty())
    return false;
  out = s;
  return true;
}

void writeSettingWithFallback(const QString &group, const QString &key, const QVariant &value) {
  auto write = [&](QSettings &s) {
    s.beginGroup(group);
    s.setValue(key, value);
    s.endGroup();
  };
  if (writeFile(systemSettingsFile, write))
    return;
  if (!askForUserFile())
    return;
  if (writeFile(activeSettingsFile, write))
    return;
  reportUserFileFailed();
}

void writeStartupSetting(const QString &key, const QVariant &value) {
  writeSettingWithFallback(kStartup, key, value);
}

void writeMonitorSetting(const QString &key, const QVariant &value) {
  writeSettingWithFallback(kMonitor, key, value);
}

QVariant monitorSettingSystemWins(const QString &key) {
  return readSettingSystemWins(kMonitor, key);
}

void saveMonitorList(const QList<MonitorEntry> &list, bool interactive) {
  auto write = [&](QSettings &s) { writeMonitorArray(s, list); };
  if (writeFile(systemSettingsFile, write))
    return;
  if (interactive && !askForUserFile())
    return;
  if (writeFile(activeSettingsFile, write))
    return;
  if (interactive)
    reportUserFileFailed();
}

QList<MonitorEntry> loadMonitorList() {
  QList<MonitorEntry> list;
  for (const QString &file : qAsConst(systemSettingsFiles))
    if (list.isEmpty())
      list = readMonitorArray(file);
  if (list.isEmpty())
    list = readMonitorArray(activeSettingsFile);
  if (!list.isEmpty())
    return list;
  QString id = readSettingUserOverrides(kMonitor, QStringLiteral("MonitorId"), QVariant(QString()))
                   .toString();
  if (id.isEmpty())
    return list;
  MonitorEntry e;
  e.identifier = id;
  if (QScreen *primary = QGuiApplication::primaryScreen()) {
    e.screen = QGuiApplication::screens().indexOf(primary);
    e.geometry = primary->geometry();
  }
  list << e;
  return list;
}
