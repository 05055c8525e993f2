/*
 * Redirects the whole process to a temporary tree. The environment and QSettings' paths are
 * global, so lifetimes must nest: the last object made has to be destroyed first. The constructor
 * saves the old variables before it sets new ones; the destructor puts them back and derives
 * QSettings' paths from them again. An inner object that ends thereby hands back the outer one's
 * directories, since the restored variables name these. Write protection is a separate part:
 * protected paths are remembered and released before the tree is removed.
 */
#include "tests/kit/scratch_home.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kit {

namespace {

// A variable the constructor sets must be listed here too, or its old value is not saved and the
// scratch path outlives the object.
const char *const kVars[] = {"HOME",           "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS",
                             "XDG_CACHE_HOME", "XDG_DATA_HOME",   "XDG_RUNTIME_DIR"};

// Qt's own defaults for the settings paths, from the current environment.
QString defaultUserPath() {
  QString x = qEnvironmentVariable("XDG_CONFIG_HOME");
  return x.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : x;
}
// Only the first entry counts, as a scope has one path here: "/a:/b" gives "/a". An unset or empty
// variable gives /etc/xdg.
QString defaultSystemPath() {
  QString x = qEnvironmentVariable("XDG_CONFIG_DIRS");
  x = x.section(QLatin1Char(':'), 0, 0);
  return x.isEmpty() ? QStringLiteral("/etc/xdg") : x;
}

void setSettingsPaths(const QString &user, const QString &system) {
  for (QSettings::Format f : {QSettings::NativeFormat, QSettings::IniFormat}) {
    QSettings::setPath(f, QSettings::UserScope, user);
    QSettings::setPath(f, QSettings::SystemScope, system);
  }
}

// Reads the inode flags first and changes one bit, so the entry's other flags survive. False when
// the path cannot be opened, the file system has no such flags or the process may not change them.
bool setImmutable(const QString &path, bool on) {
  // Read access is enough for the ioctls and works for directories too; O_NONBLOCK keeps a FIFO
  // from blocking the open.
  int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Tries a real open instead of reading the mode bits, which do not bind root. Whatever the reason,
// a failed open counts, so a missing path gives true as well.
bool writeFails(const QString &path) {
  QByteArray p = QFile::encodeName(path);
  if (QFileInfo(path).isDir()) {
    // For a directory, writing means creating an entry. O_EXCL leaves an existing .probe alone, so
    // the unlink removes only a file made here.
    QByteArray probe = p + "/.probe";
    int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.constData());
      return false;
    }
    return true;
  }
  // Without O_CREAT and O_TRUNC the attempt neither makes a file nor changes the content of an
  // existing one.
  int fd = ::open(p.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return true;
}

} // namespace

ScratchHome::ScratchHome()
    : m_dir(new QTemporaryDir(QDir::tempPath() + QStringLiteral("/tolvar-home-XXXXXX"))) {
  // Nothing is redirected in this case; the destructor tests the same condition and then restores
  // nothing.
  if (!m_dir->isValid())
    return;
  for (const char *v : kVars)
    m_savedEnv.insert(v, qEnvironmentVariableIsSet(v) ? qgetenv(v) : QByteArray());
  QDir().mkpath(userConfigDir());
  QDir().mkpath(systemConfigDir());
  QDir().mkpath(cacheDir());
  QDir().mkpath(dataDir());
  QDir().mkpath(runtimeDir());
  QFile::setPermissions(runtimeDir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  qputenv("HOME", QFile::encodeName(home()));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(userConfigDir()));
  qputenv("XDG_CONFIG_DIRS", QFile::encodeName(systemConfigDir()));
  qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheDir()));
  qputenv("XDG_DATA_HOME", QFile::encodeName(dataDir()));
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir()));
  setSettingsPaths(userConfigDir(), systemConfigDir());
}

ScratchHome::~ScratchHome() {
  // Has to happen before m_dir goes, which follows this body: an immutable entry cannot be
  // deleted, even by root, and would keep the tree on disk.
  undoReadOnly();
  if (!m_dir->isValid())
    return;
  for (auto it = m_savedEnv.constBegin(); it != m_savedEnv.constEnd(); ++it) {
    if (it.value().isNull())
      qunsetenv(it.key().constData());
    else
      qputenv(it.key().constData(), it.value());
  }
  // Must follow the loop, because both defaults read the variables just restored.
  setSettingsPaths(defaultUserPath(), defaultSystemPath());
}

bool ScratchHome::isValid() const { return m_dir->isValid(); }
QString ScratchHome::root() const { return m_dir->path(); }
QString ScratchHome::home() const { return root() + QStringLiteral("/home"); }
QString ScratchHome::userConfigDir() const { return home() + QStringLiteral("/.config"); }
QString ScratchHome::systemConfigDir() const { return root() + QStringLiteral("/etc-xdg"); }
QString ScratchHome::cacheDir() const { return home() + QStringLiteral("/.cache"); }
QString ScratchHome::dataDir() const { return home() + QStringLiteral("/.local/share"); }
QString ScratchHome::runtimeDir() const { return root() + QStringLiteral("/run"); }

// Lets QSettings build the name, so the result follows the latest setPath() call.
QString ScratchHome::userIniPath(const QString &org, const QString &app) const {
  return QSettings(QSettings::IniFormat, QSettings::UserScope, org, app).fileName();
}

QString ScratchHome::systemIniPath(const QString &org, const QString &app) const {
  return QSettings(QSettings::IniFormat, QSettings::SystemScope, org, app).fileName();
}

void ScratchHome::setFrontConfigDir(const QString &dir) {
  QDir().mkpath(dir);
  // Set before configDirs() is called, which reads it. A second call replaces the front directory
  // instead of adding another.
  m_front = dir;
  qputenv("XDG_CONFIG_DIRS", QFile::encodeName(configDirs()));
  setSettingsPaths(userConfigDir(), dir);
}

QString ScratchHome::siteIniPath() const {
  return systemConfigDir() + QStringLiteral("/HalcyraPacs/TolvarViewer.ini");
}

QString ScratchHome::configDirs() const {
  return m_front.isEmpty() ? systemConfigDir() : m_front + QLatin1Char(':') + systemConfigDir();
}

QProcessEnvironment ScratchHome::childEnvironment(const QProcessEnvironment &base) const {
  QProcessEnvironment env = base;
  env.insert(QStringLiteral("HOME"), home());
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), userConfigDir());
  env.insert(QStringLiteral("XDG_CONFIG_DIRS"), configDirs());
  env.insert(QStringLiteral("XDG_CACHE_HOME"), cacheDir());
  env.insert(QStringLiteral("XDG_DATA_HOME"), dataDir());
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
  return env;
}

bool ScratchHome::writeFile(const QString &path, const QByteArray &content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return false;
  if (f.write(content) != content.size())
    return false;
  // QSettings keeps parsed files in a process-wide cache and re-reads one only
  // when its size or its modification time (in ms) changed; a rewrite of the
  // same size within one millisecond would go unseen. Give every write its
  // own time stamp.
  static qint64 last = 0;
  last = std::max(last + 1, QDateTime::currentMSecsSinceEpoch());
  return f.setFileTime(QDateTime::fromMSecsSinceEpoch(last), QFileDevice::FileModificationTime);
}

QByteArray ScratchHome::readFile(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    return QByteArray();
  return f.readAll();
}

// The result is what a real write attempt shows, not whether each step worked, so callers should
// check it.
bool ScratchHome::makeReadOnly(const QString &path) {
  QFileInfo fi(path);
  if (!fi.exists())
    return false;
  QFile::Permissions p = QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther;
  if (fi.isDir())
    p |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
  // The mode comes first: once the immutable flag is set, chmod fails for root too.
  QFile::setPermissions(path, p);
  if (::geteuid() == 0)
    setImmutable(path, true);
  // Remembered even if writing still works, so that the changed mode is undone in any case.
  m_readOnly << path;
  return writeFails(path);
}

// A plain file already there is kept as it is. An existing directory is deleted with all its
// contents, so pass only scratch paths.
bool ScratchHome::blockDirectory(const QString &dir) {
  QFileInfo fi(dir);
  if (fi.exists() && !fi.isDir())
    return true;
  if (fi.isDir() && !QDir(dir).removeRecursively())
    return false;
  return writeFile(dir, "not a directory\n");
}

void ScratchHome::undoReadOnly() {
  for (const QString &p : m_readOnly) {
    // The flag has to go first, or the mode could not be changed. The mode becomes 0700 whatever
    // it was before.
    setImmutable(p, false);
    QFile::setPermissions(p, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  m_readOnly.clear();
}

} // namespace kit
