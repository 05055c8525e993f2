#pragma once

// The two INI settings files (system scope from the site installation, user
// scope of the current user) with the groups "StartupSettings" and
// "MonitorSettings". Every access opens the file by name, works and closes it.

#include <QList>
#include <QRect>
#include <QString>
#include <QVariant>

// Empty until initSettingsNames() runs.
extern QString settingsApplicationName; // "TolvarViewer" or "TolvarViewer_<registry_id>"
extern QString systemSettingsFile;
extern QString userSettingsFile;
extern QString activeSettingsFile; // the file the user-side operations use

// Largest settings file that is read or written: the values kept in it are a
// few kilobytes, and QSettings holds a whole file in memory several times
// over. A larger file reads as empty (one warning) and is never written over.
constexpr long long kMaxSettingsFileSize = 16LL * 1024 * 1024;

// Why `file` exists but cannot be read (or cannot be told to be missing);
// empty when it is missing or readable. A reader that must not mistake an
// unreadable file for one without its key asks this first.
QString settingsFileUnreadable(const QString &file);

// Builds the names from cfg::registry_id (which must hold its final value).
// A registry_id with anything but [A-Za-z0-9._-] is ignored with a warning.
void initSettingsNames();
// Back to the empty start-up state.
void resetSettingsNames();

// "StartupSettings" group.
void setStartupSetting(const QString &key, const QVariant &value); // active file
void removeStartupSetting(const QString &key);
QVariant startupSetting(const QString &key); // user file wins; int -1 when absent
// The int -1 that the readers return for a key no file holds.
bool isAbsentSetting(const QVariant &value);
// Where a value's integer reading decides: a stored "-1" counts as absent too.
inline bool readsAsAbsent(const QVariant &value) { return value.toInt() == -1; }
QVariant startupSettingSystemWins(const QString &key); // system file wins; int -1 when absent
// System file, or after a Yes/No question the active file.
void writeStartupSetting(const QString &key, const QVariant &value);

// Typed readers (user file wins). A value that is not a number counts as absent.
bool startupSettingInt(int &out, const char *key);        // stores values >= 0
bool startupSettingBool(bool &inout, const char *key);    // always true; inout is the default
bool startupSettingDouble(double &out, const char *key);  // stores values >= 0
bool startupSettingString(QString &out, const char *key); // stores non-empty texts

// Generic forms.
QVariant readSettingUserOverrides(const QString &group, const QString &key,
                                  const QVariant &defaultValue);
QVariant readSettingSystemWins(const QString &group, const QString &key);
void writeSettingWithFallback(const QString &group, const QString &key, const QVariant &value);

// "MonitorSettings" group.
void writeMonitorSetting(const QString &key, const QVariant &value);
QVariant monitorSettingSystemWins(const QString &key);

struct MonitorEntry {
  int screen = -1;
  QString identifier;
  QRect geometry;
  bool operator==(const MonitorEntry &o) const {
    return screen == o.screen && identifier == o.identifier && geometry == o.geometry;
  }
};

// Most entries of a stored monitor list that are read: more screens than a
// workstation carries; a larger stored size is not trusted.
constexpr int kMaxMonitorEntries = 16;

// Stores the "Monitor" array in the system file, else (after the question
// when interactive) in the active file.
void saveMonitorList(const QList<MonitorEntry> &list, bool interactive);
// System file's array, else the active file's, else one entry from the
// legacy "MonitorId" on the primary screen, else empty.
QList<MonitorEntry> loadMonitorList();
