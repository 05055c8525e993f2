#pragma once

// A private HOME with XDG config, config-dirs (system scope), cache and data
// directories inside a QTemporaryDir, for one test. While it lives:
//  - HOME, XDG_CONFIG_HOME, XDG_CONFIG_DIRS, XDG_CACHE_HOME, XDG_DATA_HOME and
//    XDG_RUNTIME_DIR point into it (restored on destruction);
//  - QSettings' NativeFormat and IniFormat paths of user and system scope
//    point at its user and system config directories, so settings files are
//    real INI files in the scratch place;
//  - childEnvironment() gives the same variables for child processes.
//
//   kit::ScratchHome home;
//   home.writeFile(home.systemConfigDir() + "/HalcyraPacs/TolvarViewer.ini",
//                  "[StartupSettings]\nOPENGL=1\n");
//   home.makeReadOnly(path);   // holds for root too (immutable flag)

#include <QByteArray>
#include <QHash>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace kit {

class ScratchHome {
public:
  ScratchHome();
  ~ScratchHome();
  ScratchHome(const ScratchHome &) = delete;
  ScratchHome &operator=(const ScratchHome &) = delete;

  bool isValid() const;
  QString root() const;            // the temporary directory
  QString home() const;            // root/home
  QString userConfigDir() const;   // root/home/.config  (XDG_CONFIG_HOME)
  QString systemConfigDir() const; // root/etc-xdg       (XDG_CONFIG_DIRS)
  QString cacheDir() const;        // root/home/.cache   (XDG_CACHE_HOME)
  QString dataDir() const;         // root/home/.local/share
  QString runtimeDir() const;      // root/run (mode 0700)

  // QSettings' own file names for an organisation and application.
  QString userIniPath(const QString &org, const QString &app) const;
  QString systemIniPath(const QString &org, const QString &app) const;

  // Puts `dir` (created) in front of the system config directory, as a
  // desktop session does with a folder of its own: XDG_CONFIG_DIRS becomes
  // "dir:systemConfigDir()" here and for children, and QSettings' system
  // scope names dir, the first of them. systemIniPath() then names the file
  // in dir; siteIniPath() still the one in systemConfigDir().
  void setFrontConfigDir(const QString &dir);
  // The site's settings file in systemConfigDir().
  QString siteIniPath() const;

  // base with the scratch variables set (default: this process's env).
  QProcessEnvironment childEnvironment(
      const QProcessEnvironment &base = QProcessEnvironment::systemEnvironment()) const;

  // Creates parent directories; true on success.
  static bool writeFile(const QString &path, const QByteArray &content);
  static QByteArray readFile(const QString &path);
  // Makes a file (or directory) impossible to write for this process: mode
  // 0444/0555 and, when running as root, the immutable flag. True when a
  // write really fails now. Undone on destruction.
  bool makeReadOnly(const QString &path);
  // Makes directory `dir` impossible to create by putting a plain file in its
  // place (works for root too). True on success.
  static bool blockDirectory(const QString &dir);

private:
  void undoReadOnly();
  QString configDirs() const; // the value of XDG_CONFIG_DIRS

  std::unique_ptr<QTemporaryDir> m_dir;
  QHash<QByteArray, QByteArray> m_savedEnv; // value, or null for unset
  QStringList m_readOnly;
  QString m_front;
};

} // namespace kit
