#include "core/settings.h"

#include "core/config_record.h"
#include "core/log_text.h"
#include "core/program_boxes_iface.h"
#include "core/unique_fd.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QSettings>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

QString settingsApplicationName;
QString systemSettingsFile;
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

// Whether QSettings may open the file: QSettings parses a file whole into
// memory, so one larger than kMaxSettingsFileSize is neither read nor
// written, with one warning per file. A missing file is usable: it reads as
// empty.
bool settingsFileUsable(const QString &file) {
  struct stat st;
  if (::stat(QFile::encodeName(file).constData(), &st) != 0 || st.st_size <= kMaxSettingsFileSize)
    return true;
  static QSet<QString> warned;
  if (!warned.contains(file)) {
    warned.insert(file);
    qWarning("%s: settings file of %lld bytes is larger than %lld bytes; it is neither read nor "
             "written",
             qPrintable(file), static_cast<long long>(st.st_size), kMaxSettingsFileSize);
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

} // namespace

QString settingsFileUnreadable(const QString &file) {
  if (file.isEmpty())
    return QString();
  // Non-blocking: a FIFO in the file's place must not hold the start.
  UniqueFd fd(
      ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    // Missing, or a path whose folder part is a file: no settings file. A
    // link that leads nowhere is a file that was meant to be there.
    if (err == ENOENT || err == ENOTDIR) {
      struct stat link;
      if (::lstat(QFile::encodeName(file).constData(), &link) != 0)
        return QString();
      return QStringLiteral("Verweis ohne Ziel");
    }
    return QString::fromLocal8Bit(std::strerror(err));
  }
  struct stat st;
  const bool statted = ::fstat(fd.get(), &st) == 0;
  const int err = errno;
  fd.reset();
  if (!statted)
    return QString::fromLocal8Bit(std::strerror(err));
  if (!S_ISREG(st.st_mode))
    return QStringLiteral("keine regulaere Datei");
  if (st.st_size > kMaxSettingsFileSize)
    return QStringLiteral("groesser als %1 Bytes").arg(kMaxSettingsFileSize);
  return QString();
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
  userSettingsFile = settingsFileName(QSettings::UserScope, settingsApplicationName);
  activeSettingsFile = userSettingsFile;
}

void resetSettingsNames() {
  settingsApplicationName.clear();
  systemSettingsFile.clear();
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
  QVariant v = lookup(systemSettingsFile, group, key).value_or(defaultValue);
  return lookup(activeSettingsFile, group, key).value_or(v);
}

QVariant readSettingSystemWins(const QString &group, const QString &key) {
  if (auto v = lookup(systemSettingsFile, group, key))
    return *v;
  return lookup(activeSettingsFile, group, key).value_or(QVariant(-1));
}

QVariant startupSetting(const QString &key) {
  return readSettingUserOverrides(kStartup, key, QVariant(-1));
}

QVariant startupSettingSystemWins(const QString &key) {
  return readSettingSystemWins(kStartup, key);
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
  QList<MonitorEntry> list = readMonitorArray(systemSettingsFile);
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

bool isAbsentSetting(const QVariant &value) {
  return value.userType() == QMetaType::Int && value.toInt() == -1;
}
