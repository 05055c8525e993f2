#include "loader/options.h"

#include "core/config_record.h"
#include "core/loader_globals.h"
#include "core/logging.h"
#include "core/tag_area.h"
#include "core/tolvar_core_box.h"
#include "loader/cache_dir.h"
#include "loader/install_record.h"
#include "loader/viewer_update.h"
#include "platform/detached_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int graphics_mode = GRAPHICS_UNSET;
QString requested_netz_name;
bool compress_download = false;
bool citrix_mode = false;
bool no_ip_lookup = false;
bool force_reload = false;
bool config_mode = false;
bool viewer_knows_fixedname = false;
bool viewer_knows_loaderinfo = false;

namespace {
bool viewer_flag = false;         // "-viewer": accepted, read by nobody
bool allow_viewer64_flag = false; // "-allowviewer64": accepted, read by nobody

const QString kTolvar = QStringLiteral("Tolvar");

void critical_ok(const QString &text) {
  titled_message_box(QMessageBox::Critical, kTolvar, text, {QStringLiteral("OK")}, 0, 0);
}

// Replaces %NAME% (any letter case) by the value of each environment
// variable. The values are taken as bytes: `decodable` turns false when one
// that went in is not valid in the locale.
QString expand_environment(QString text, bool *decodable) {
  if (!text.contains(QLatin1Char('%')))
    return text;
  QMap<QString, QByteArray> env; // in name order, a later entry of a name wins
  for (char **e = environ; *e; ++e) {
    const char *eq = std::strchr(*e, '=');
    if (eq)
      env.insert(QString::fromLocal8Bit(*e, int(eq - *e)), QByteArray(eq + 1));
  }
  for (auto it = env.cbegin(); it != env.cend(); ++it) {
    const QString pattern = QLatin1Char('%') + it.key() + QLatin1Char('%');
    if (!text.contains(pattern, Qt::CaseInsensitive))
      continue;
    if (!decodable_path(it.value()))
      *decodable = false;
    text.replace(pattern, QFile::decodeName(it.value()), Qt::CaseInsensitive);
  }
  return text;
}
} // namespace

void init_loader_options() {
  graphics_mode = GRAPHICS_UNSET;
  requested_netz_name.clear();
  compress_download = false;
  citrix_mode = false;
  no_ip_lookup = false;
  force_reload = false;
  config_mode = false;
  viewer_knows_fixedname = false;
  viewer_knows_loaderinfo = false;
  viewer_flag = false;
  allow_viewer64_flag = false;
  cachedir_undecodable.clear();
}

int parse_options(const QStringList &args) {
  if (args.size() < 2)
    return 0;
  for (int i = 1; i < args.size(); ++i) {
    const QString &a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == QLatin1String("-netz")) {
      if (!hasValue) {
        log_message("Usage: -netz <dorvik|pelnau|quarnelhofweg>\n");
        return -1;
      }
      requested_netz_name = args[++i];
    } else if (a == QLatin1String("-s")) {
      if (!hasValue) {
        log_message("Usage: -s <servername>\n");
        return -1;
      }
      servername = args[++i].toUtf8();
    } else if (a == QLatin1String("-compress")) {
      compress_download = true;
    } else if (a == QLatin1String("-viewer")) {
      viewer_flag = true;
    } else if (a == QLatin1String("-allowviewer64")) {
      allow_viewer64_flag = true;
    } else if (a == QLatin1String("-citrix")) {
      citrix_mode = true;
    } else if (a == QLatin1String("-noiplookup")) {
      no_ip_lookup = true;
    } else if (a == QLatin1String("-forcereload")) {
      force_reload = true;
    } else if (a == QLatin1String("-gl")) {
      if (graphics_mode == RASTER_GRAPHICS)
        critical_ok(QStringLiteral("Der Parameter -nogl ist für diese Version nicht zulässig."));
      graphics_mode = OPENGL_GRAPHICS;
    } else if (a == QLatin1String("-nogl")) {
      if (graphics_mode == OPENGL_GRAPHICS)
        critical_ok(QStringLiteral("Der Parameter -gl ist für diese Version nicht zulässig."));
      graphics_mode = RASTER_GRAPHICS;
    } else if (a == QLatin1String("-cachedir")) {
      if (!hasValue)
        return -1;
      QString dir = args[++i];
      bool decodable = true;
      if (dir == QLatin1String(".")) {
        char cwd[4096] = {};
        const QByteArray here = ::getcwd(cwd, sizeof cwd) ? QByteArray(cwd) : QByteArray();
        decodable = decodable_path(here);
        dir = QString::fromUtf8(QDir::currentPath().toUtf8().left(255));
      }
      cfg::cachedir = expand_environment(dir, &decodable);
      cachedir_undecodable = decodable ? QString() : cfg::cachedir;
    } else if (a == QLatin1String("-config")) {
      config_mode = true;
    }
    // Anything else (the viewer's own options, "-tagfixedname", "-fixedname")
    // passes through untouched.
  }
  return 0;
}

int parse_options(int argc, char **argv) {
  QStringList args;
  for (int i = 0; i < argc; ++i)
    args << QString::fromUtf8(argv[i]);
  return parse_options(args);
}

QStringList tag_arguments(const QString &tag) {
  QStringList out{QStringLiteral("tolvar")};
  int start = 0;
  while (out.size() < 10 && start < tag.size()) {
    int blank = tag.indexOf(QLatin1Char(' '), start);
    if (blank < 0) {
      out << tag.mid(start);
      break;
    }
    out << tag.mid(start, blank - start);
    start = blank + 1;
  }
  return out;
}

void read_viewer_cfg_file(const QString &path) {
  FILE *f = std::fopen(QFile::encodeName(path).constData(), "r");
  if (!f) {
    log_message("No config file %s\n", QFile::encodeName(path).constData());
    return;
  }
  char line[100];
  while (std::fgets(line, sizeof line, f)) {
    if (char *lf = std::strrchr(line, '\n'))
      *lf = 0;
    if (std::strncmp(line, "netz", 4) == 0)
      netz_name = std::strlen(line) > 5 ? QString::fromUtf8(line + 5) : QString();
  }
  std::fclose(f);
}

void read_viewer_cfg() { read_viewer_cfg_file(QStringLiteral("/etc/viewer.cfg")); }

qint64 find_tag_marker(const char *image, qint64 length) {
  if (!image || length < 101)
    return -1;
  const char *m = tag::marker();
  const qint64 last = length - 101;
  for (qint64 off = 0; off <= last; ++off) {
    const void *hit = std::memchr(image + off, m[0], size_t(last - off + 1));
    if (!hit)
      return -1;
    off = static_cast<const char *>(hit) - image;
    if (std::memcmp(image + off, m, tag::kMarkerLength) == 0)
      return off;
  }
  return -1;
}

qint64 write_tag_text(char *image, qint64 length, const QByteArray &text) {
  const qint64 off = find_tag_marker(image, length);
  if (off < 0)
    return -1;
  // The text and its NUL never pass the area or the end of the image.
  const qint64 room = qMin<qint64>(tag::kAreaSize, length - off);
  const qint64 n = qMin<qint64>(text.size(), room - 1);
  std::memcpy(image + off, text.constData(), size_t(n));
  image[off + n] = 0;
  return off;
}

QByteArray filtered_tag(const char *file_name) {
  QStringList tokens = QString::fromUtf8(cfg::config_tagging).split(QLatin1Char(' '));
  for (const char *drop : {"-noiplookup", "-allowviewer64", "-forcereload"})
    tokens.removeAll(QLatin1String(drop));
  const bool tagFixedName = tokens.removeOne(QStringLiteral("-tagfixedname"));
  const int fixed = tokens.indexOf(QStringLiteral("-fixedname"));
  if (fixed >= 0) {
    tokens.removeAt(fixed);
    if (fixed < tokens.size())
      tokens.removeAt(fixed);
  }
  if (tagFixedName && viewer_knows_fixedname)
    tokens << QStringLiteral("-fixedname") << QString::fromUtf8(file_name);
  const int cachedir = tokens.indexOf(QStringLiteral("-cachedir"));
  if (cachedir >= 0 && cachedir + 1 < tokens.size())
    tokens[cachedir + 1] = cfg::cachedir;
  if (citrix_mode)
    tokens << QStringLiteral("-citrix");
  return tokens.join(QLatin1Char(' ')).toLatin1(); // beyond Latin-1: '?'
}

void write_tag(const char *file_name, char *image, int length) {
  if (!tag::isTagged(cfg::config_tagging) || length < 101)
    return;
  if (find_tag_marker(image, length) < 0)
    return;
  write_tag_text(image, length, filtered_tag(file_name));
}

int start_viewer(QStringList &args) {
  const QString viewer = QStringLiteral("./") + QLatin1String(cache_files::kViewerExecutable);
  if (!QFileInfo::exists(viewer)) {
    information(QObject::tr("Anwendung '%1' konnte nicht geladen werden")
                    .arg(QLatin1String(cache_files::kViewerArchive)));
    return -1;
  }
  // The viewer must be runnable whatever mode the archive gave it; never
  // through a link, which could point anywhere.
  const int fd = ::open(cache_files::kViewerExecutable, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    ::fchmod(fd, 0755);
    ::close(fd);
  }
  if (start_offline) {
    information(QStringLiteral("Kein Netz - starte offline"));
    args << QStringLiteral("-offline");
  }
  if (viewer_knows_loaderinfo)
    args << QStringLiteral("-tolvarloaderinfo") << QLatin1String(loader_version);
  // Started in the current directory, the cache.
  const QString program =
      QDir::current().absoluteFilePath(QLatin1String(cache_files::kViewerExecutable));
  bool started = false;
  if (path_is_private(program))
    started = platform::startDetached(program, args);
  else
    qWarning("%s", "viewer can be changed by other users, not started");
  if (!started)
    information(start_offline ? QStringLiteral("Start ohne Netzwerkverbindung ist nicht möglich.")
                              : QStringLiteral("Anwendung konnte nicht gestartet werden"));
  return 0;
}

bool version_knows_loaderinfo(const QByteArray &version) {
  const QList<QByteArray> f = version.split('.');
  if (f.size() < 3)
    return false;
  const int major = f[0].toInt(), minor = f[1].toInt(), build = f[2].toInt();
  return major > 4 || (major == 4 && minor > 11) || (major == 4 && minor == 11 && build >= 87156);
}

QByteArray version_for_log(const QByteArray &version) {
  if (version.size() <= kVersionLogPrefix)
    return log_text(version);
  return log_text(version.left(kVersionLogPrefix)) + "... (" + QByteArray::number(version.size()) +
         " Bytes)";
}

bool cached_version_differs(const QByteArray &server_version) {
  QFile file{QLatin1String(cache_files::kVersionFile)};
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
    log_message("Datei updateversion.txt existiert nicht\n");
    return true;
  }
  // Bounded: a version text is short, anything longer differs anyway.
  const QByteArray cached = file.read(kMaxVersionText);
  file.close();
  log_message("Version im Cache  : %s\n", version_for_log(cached).constData());
  const bool update = cached != server_version;
  if (!update) {
    // The same bytes again: overwritten in place, where a crash cannot lose
    // anything; only a file of another length is replaced.
    QFile same{QLatin1String(cache_files::kVersionFile)};
    const bool inPlace = same.size() == server_version.size() && same.open(QIODevice::ReadWrite) &&
                         same.write(server_version) == server_version.size();
    same.close();
    if (!inPlace)
      update::writeVersionFile(QStringLiteral("."), server_version);
  }
  log_message("SVN Version %s -> %s, update = %d\n", version_for_log(cached).constData(),
              version_for_log(server_version).constData(), update ? 1 : 0);
  return update;
}

bool cached_viewer_whole(bool log, bool *repaired) {
  bool spent = false;
  if (!repaired)
    repaired = &spent;
  *repaired = false;
  if (!QFileInfo::exists(QLatin1String(cache_files::kViewerExecutable)))
    return false;
  QByteArray why;
  if (install_record::check(".", &why, repaired) != install_record::Check::Differs)
    return true;
  if (log)
    log_message("Tolvar im Cache unvollstaendig: %s\n", why.constData());
  return false;
}

QString start_information_text(const QString &program_path) {
  const QFileInfo info(program_path);
  const QString tagText = QString::fromUtf8(cfg::config_tagging);
  const QString config = tag::isTagged(cfg::config_tagging)
                             ? tagText.split(QStringLiteral(" -")).join(QStringLiteral("\n  -"))
                             : QStringLiteral("!!! nicht vorhanden !!!");
  return QStringLiteral("Tolvar Loader\n\nDateiname: %1\n\nPfad: %2\n\nVersion: %3\n\n"
                        "Konfiguration:\n  %4")
      .arg(info.fileName(), info.path(), QLatin1String(loader_version), config);
}

const QString kTolvarLoader = QStringLiteral("Tolvar Loader");

void information(const QString &text, const QString &title) {
  information_box(title, text, QStringLiteral("OK"));
}
