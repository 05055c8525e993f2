#pragma once

// The two INI settings files (system scope from the site installation, user
// scope of the current user) with the groups "StartupSettings" and
// "MonitorSettings". Every access opens the file by name, works and closes it.

#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

// Empty until initSettingsNames() runs.
extern QString settingsApplicationName; // "TolvarViewer" or "TolvarViewer_<registry_id>"
extern QString systemSettingsFile;      // QSettings' own system-scope file, the one written
// Every system-scope file in the order they are read: the file in each
// folder of XDG_CONFIG_DIRS, then in /etc/xdg when the list lacks it (and
// systemSettingsFile when it is none of these). For each key the first file
// that holds it wins.
extern QStringList systemSettingsFiles;
extern QString userSettingsFile;
extern QString activeSettingsFile; // the file the user-side operations use

// Largest settings file that is read or written: the values kept in it are a
// few kilobytes, and QSettings holds a whole file in memory several times
// over. A larger file reads as empty (one warning) and is never written over.
constexpr long long kMaxSettingsFileSize = 16LL * 1024 * 1024;

// Why `file` exists but cannot be read (or cannot be told to be missing);
// empty when it is missing or readable. Readable is a regular file within
// kMaxSettingsFileSize that the INI reader can parse (no NUL byte, not
// UTF-16) and whose stored values it can all take in (settings_values.h:
// QSettings decodes every value of a group when one key of it is read).
// Every read and write of a settings file asks this first (and passes an
// unreadable one by, with one warning); a reader that must not mistake an
// unreadable file for one without its key asks it too. Opens without
// blocking: a FIFO in the file's place never holds a start.
QString settingsFileUnreadable(const QString &file);

// The value `file` alone stores under group/key, or nothing.
std::optional<QVariant> settingInFile(const QString &file, const QString &group,
                                      const QString &key);
// True when a line of `file` in a [group] section names key, in any form
// the INI reader may make something else of (quoted, blanks around it, no
// value, either name in another letter case, which the reader takes for
// other names). Comment lines (';' or '#') name nothing.
bool settingsFileNamesKey(const QString &file, const QString &group, const QString &key);

// Builds the names from cfg::registry_id (which must hold its final value).
// A registry_id with anything but [A-Za-z0-9._-] is ignored with a warning.
void initSettingsNames();
// Back to the empty start-up state.
void resetSettingsNames();

// "StartupSettings" group.
void setStartupSetting(const QString &key, const QVariant &value); // active file
void removeStartupSetting(const QString &key);
QVariant startupSetting(const QString &key); // user file wins; int -1 when absent
// Where a value's integer reading decides: a stored "-1" counts as absent too.
inline bool readsAsAbsent(const QVariant &value) { return value.toInt() == -1; }
QVariant startupSettingSystemWins(const QString &key); // system file wins; int -1 when absent
// The same two, with nothing when no file holds the key: every stored value
// (an int -1 too) is a value.
std::optional<QVariant> findStartupSetting(const QString &key);
std::optional<QVariant> findStartupSettingSystemWins(const QString &key);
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
std::optional<QVariant> findSettingSystemWins(const QString &group, const QString &key);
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
