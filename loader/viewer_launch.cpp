/*
 * Starts the viewer as a detached process; the current directory must already be the cache, as the
 * file names are relative to it. The steps run in order: existence, file mode, arguments, then the
 * check of the path just before the start.
 */
#include "loader/viewer_launch.h"

#include "core/loader_globals.h"
#include "core/private_path.h"
#include "core/unique_fd.h"
#include "core/version.h"
#include "loader/cache_dir.h"
#include "loader/loader_box.h"
#include "loader/options.h"
#include "platform/detached_process.h"

#include <QDir>
#include <QFileInfo>
#include <QObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int start_viewer(QStringList &args) {
  const QString viewer = QStringLiteral("./") + QLatin1String(cache_files::kViewerExecutable);
  if (!QFileInfo::exists(viewer)) {
    information(QObject::tr("Anwendung '%1' konnte nicht geladen werden")
                    .arg(QLatin1String(cache_files::kViewerArchive)));
    return -1;
  }
  // The viewer must be runnable whatever mode the archive gave it; never
  // through a link, which could point anywhere.
  if (const UniqueFd fd{::open(cache_files::kViewerExecutable, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)})
    ::fchmod(fd.get(), 0755);
  // The options are appended to the caller's own list, so a second call with the same list would
  // add them twice.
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
  // Runs after the fchmod, which has already taken write permission from group and others.
  if (path_is_private(program))
    started = platform::startDetached(program, args);
  else
    qWarning("%s", "viewer can be changed by other users, not started");
  // A refused path and a failed start both end here, with started still false.
  if (!started)
    information(start_offline ? QStringLiteral("Start ohne Netzwerkverbindung ist nicht möglich.")
                              : QStringLiteral("Anwendung konnte nicht gestartet werden"));
  return 0;
}
