#include "loader/cache_dir.h"

#include "core/config_record.h"
#include "core/gui/tolvar_core_box.h"
#include "core/log/logging.h"
#include "core/private_path.h"

#include <QFileInfo>
#include <QObject>

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates path and its missing parents; parents get parentMode, the last
// component leafMode (both still narrowed by the umask, never widened).
bool make_path(const QString &path, mode_t parentMode, mode_t leafMode) {
  const QString clean =
      QDir::cleanPath(QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path));
  if (QFileInfo(clean).isDir())
    return true;
  const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QString current;
  for (int i = 0; i < parts.size(); ++i) {
    current += QLatin1Char('/') + parts[i];
    const QByteArray native = QFile::encodeName(current);
    struct stat st;
    if (::stat(native.constData(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return false;
      continue;
    }
    if (::mkdir(native.constData(), i + 1 == parts.size() ? leafMode : parentMode) != 0 &&
        errno != EEXIST)
      return false;
  }
  return QFileInfo(clean).isDir();
}

// Says in the log why `place` is not used, before the box that only names it.
void log_refusal(const QString &place, const PathRefusal &why) {
  const QByteArray where = QFile::encodeName(place), entry = why.entry;
  switch (why.reason) {
  case PathRefusal::Reason::OthersCanChange: {
    const char *kind = S_ISLNK(why.mode) ? "Link" : S_ISDIR(why.mode) ? "Verzeichnis" : "Datei";
    QByteArray owner = QByteArray::number(qulonglong(why.owner));
    if (const passwd *pw = ::getpwuid(why.owner))
      owner += " (" + QByteArray(pw->pw_name) + ')';
    log_message("Cache Verzeichnis '%s' nicht benutzbar: %s '%s' koennen andere aendern "
                "(Besitzer %s, Modus %04o)\n",
                where.constData(), kind, entry.constData(), owner.constData(),
                unsigned(why.mode & 07777));
    break;
  }
  case PathRefusal::Reason::Unreadable:
    log_message("Cache Verzeichnis '%s' nicht benutzbar: '%s' nicht lesbar (%s)\n",
                where.constData(), entry.constData(), std::strerror(why.error));
    break;
  case PathRefusal::Reason::NotADirectory:
    log_message("Cache Verzeichnis '%s' nicht benutzbar: '%s' ist kein Verzeichnis\n",
                where.constData(), entry.constData());
    break;
  case PathRefusal::Reason::TooManyLinks:
    log_message("Cache Verzeichnis '%s' nicht benutzbar: zu viele Links bis '%s'\n",
                where.constData(), entry.constData());
    break;
  case PathRefusal::Reason::None:
    break;
  }
}

void cache_box(QMessageBox::Icon icon, const QString &text) {
  titled_message_box(icon, window_title(), text, {QObject::tr("&OK")}, 0, 0);
}

} // namespace

QString default_cache_base() { return QStringLiteral("/var/tmp/tolvar-%1").arg(::geteuid()); }

QString cachedir_undecodable;

bool decodable_path(const QByteArray &bytes) {
  return QFile::encodeName(QFile::decodeName(bytes)) == bytes;
}

namespace {

// Set by default_cache_dir when the shared default place was someone
// else's: the text its set-up would have failed with.
QString default_place_taken;

// A directory of this user that nobody else can write; else `why` says what
// is there.
bool own_directory(const QString &path, PathRefusal *why) {
  const QByteArray native = QFile::encodeName(path);
  struct stat st;
  if (::lstat(native.constData(), &st) != 0) {
    *why = PathRefusal{PathRefusal::Reason::Unreadable, native, 0, 0, errno};
    return false;
  }
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && !(st.st_mode & (S_IWGRP | S_IWOTH)))
    return true;
  *why = PathRefusal{S_ISDIR(st.st_mode) ? PathRefusal::Reason::OthersCanChange
                                         : PathRefusal::Reason::NotADirectory,
                     native, st.st_uid, st.st_mode, 0};
  return false;
}

// The user's own cache folder ($XDG_CACHE_HOME, else ~/.cache), which no
// other user can make first; empty when it cannot be named.
QString private_cache_base() {
  QByteArray base = qgetenv("XDG_CACHE_HOME");
  if (!base.startsWith('/')) {
    const QByteArray home = qgetenv("HOME");
    base = home.startsWith('/') ? home + "/.cache" : QByteArray();
  }
  if (base.isEmpty() || !decodable_path(base))
    return QString();
  return QDir::cleanPath(QFile::decodeName(base) + QStringLiteral("/tolvar"));
}

} // namespace

void default_cache_dir() {
  default_place_taken.clear();
  // Taken as bytes: a value the locale cannot decode would name another
  // folder once it is text.
  const QByteArray env = qgetenv("TOLVAR_CACHEDIR");
  if (!env.isEmpty() && decodable_path(env) && make_path(QFile::decodeName(env), 0755, 0755)) {
    cfg::cachedir = QFile::decodeName(env);
    return;
  }
  // One private base per user, so every user of a shared machine has a
  // place of their own below the shared /var/tmp.
  const QString base = default_cache_base();
  make_path(base, 0755, 0700);
  cfg::cachedir = base;
  PathRefusal why;
  if (own_directory(base, &why))
    return;
  log_refusal(base, why);
  // Another user made it first (anyone may create names in /var/tmp).
  const QString own = private_cache_base();
  if (own.isEmpty())
    return;
  make_path(own, 0700, 0700);
  default_place_taken =
      QObject::tr("Verzeichnis '%1' in Cache Verzeichnis '%2' kann nicht benutzt werden.")
          .arg(QStringLiteral("cache"), base);
  cfg::cachedir = own;
}

QString ensure_cache_subdir(QDir &dir) {
  QString error;
  const QString base = dir.path();
  if (!dir.exists(QStringLiteral("cache")) &&
      !make_path(dir.absoluteFilePath(QStringLiteral("cache")), 0755, 0700))
    error = QObject::tr("Cache Verzeichnis '%1' ist nicht beschreibbar.").arg(base);
  const QString cache = QDir::cleanPath(dir.absoluteFilePath(QStringLiteral("cache")));
  const QString viewer = cache + QLatin1Char('/') + QLatin1String(cache_files::kViewerExecutable);
  // A place that others can write is not used: they could swap the viewer.
  PathRefusal why;
  const bool usable =
      QFileInfo(cache).isDir() && ::access(QFile::encodeName(cache).constData(), X_OK) == 0 &&
      path_is_private(cache, &why) && (!QFileInfo::exists(viewer) || path_is_private(viewer, &why));
  if (why.reason != PathRefusal::Reason::None)
    log_refusal(cache, why);
  if (usable && dir.cd(QStringLiteral("cache")))
    return error;
  return QObject::tr("Verzeichnis '%1' in Cache Verzeichnis '%2' kann nicht benutzt werden.")
      .arg(QStringLiteral("cache"), base);
}

void setup_cache_dir() {
  QString taken;
  if (cfg::cachedir.isEmpty()) {
    default_cache_dir();
    taken = default_place_taken;
  }
  QString start = QDir::cleanPath(cfg::cachedir);
  if (QFileInfo(start).fileName().endsWith(QLatin1String("cache")))
    start = QFileInfo(start).path();
  QDir dir(start);
  QString e1;
  if (!cachedir_undecodable.isEmpty() && cfg::cachedir == cachedir_undecodable) {
    // As text it names a folder that merely looks like the configured one.
    log_message("Cache Verzeichnis im Zeichensatz der Umgebung nicht darstellbar: %s\n",
                QFile::encodeName(cfg::cachedir).constData());
    e1 = QObject::tr("Verzeichnis '%1' in Cache Verzeichnis '%2' kann nicht benutzt werden.")
             .arg(QStringLiteral("cache"), start);
  } else {
    e1 = ensure_cache_subdir(dir);
  }
  if (!e1.isEmpty() || !taken.isEmpty()) {
    if (!e1.isEmpty()) {
      default_cache_dir();
      dir = QDir(cfg::cachedir);
      const QString e2 = ensure_cache_subdir(dir);
      if (!e2.isEmpty()) {
        cache_box(QMessageBox::Critical, e2 + QObject::tr(" Abbruch."));
        qFatal("%s\n",
               qPrintable(e1 + QObject::tr("\nBitte informieren Sie Ihren Administrator !")));
      }
    }
    cache_box(
        QMessageBox::Warning,
        (e1.isEmpty() ? taken : e1) +
            QObject::tr("\nVerwende Standard Cache Verzeichnis '%1'.").arg(dir.absolutePath()) +
            QObject::tr("\nBitte informieren Sie Ihren Administrator !"));
    cfg::cache_beim_beenden_loeschen = true;
  }
  cfg::cachedir = dir.absolutePath();
  if (QDir::current().canonicalPath() != dir.canonicalPath())
    QDir::setCurrent(cfg::cachedir);
}

int reenter_cache_dir() {
  if (QDir::current().canonicalPath() == QDir(cfg::cachedir).canonicalPath())
    return 0;
  setup_cache_dir();
  return 1;
}
