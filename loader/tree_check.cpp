/*
 * Walks an unpacked tree entry by entry and returns the first finding as a message, or an empty
 * string when the walk ends without one. Links are read and resolved, other special files are
 * refused, and surplus mode bits are taken away on the way. Modes changed before a finding stay
 * changed.
 */
#include "loader/tree_check.h"

#include "core/tree_walk.h"

#include <QFile>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace unpack {

QString checkUnpackedTree(const QString &root) {
  TreeWalk walk;
  if (!walk.open(QFile::encodeName(root)))
    return QStringLiteral("Verzeichnis nicht lesbar: %1").arg(root);
  const auto named = [&](const QByteArray &below) {
    return below.isEmpty() ? root : root + QLatin1Char('/') + QFile::decodeName(below);
  };
  for (;;) {
    switch (walk.next()) {
    case TreeWalk::Step::End:
      return QString();
    case TreeWalk::Step::Failed:
      return (walk.failure() == TreeWalk::Failure::Entry
                  ? QStringLiteral("Datei nicht lesbar: %1")
                  : QStringLiteral("Verzeichnis nicht lesbar: %1"))
          .arg(named(walk.failedPath()));
    case TreeWalk::Step::Leave:
      break;
    case TreeWalk::Step::Entry: {
      const struct stat &st = walk.st();
      const char *name = walk.name().constData();
      // Links come first, since the type test below would refuse them.
      if (S_ISLNK(st.st_mode)) {
        char buf[PATH_MAX];
        const ssize_t n = ::readlinkat(walk.dir(), name, buf, sizeof buf);
        // readlinkat cuts a long target without an error, so a full buffer counts as unreadable
        // rather than being resolved as a shortened path.
        const TreeWalk::Link to = n < 0 || size_t(n) >= sizeof buf
                                      ? TreeWalk::Link::Unreadable
                                      : walk.resolve(QByteArray(buf, int(n)));
        if (to == TreeWalk::Link::Unreadable)
          return QStringLiteral("Link nicht lesbar: %1").arg(named(walk.path()));
        // A dangling link or a loop leads nowhere, which is no harm.
        if (to == TreeWalk::Link::Outside)
          return QStringLiteral("Link zeigt aus dem Archiv heraus: %1").arg(named(walk.path()));
        break;
      }
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return QStringLiteral("Unerlaubter Dateityp: %1").arg(named(walk.path()));
      // Decides whether to change the mode at all: 0644 is left alone, while 04775 becomes 0755
      // and 0666 becomes 0644 through the mask below.
      const bool strip = st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH);
      if (S_ISDIR(st.st_mode)) {
        // From here walk.dir() is the entered folder itself, no longer its parent.
        if (!walk.enter())
          return QStringLiteral("Verzeichnis nicht lesbar: %1").arg(named(walk.failedPath()));
        // The folder just opened, so no name in between can be swapped.
        if (strip)
          ::fchmod(walk.dir(), st.st_mode & 0755);
      } else if (strip) {
        chmodSame(walk.dir(), name, st, st.st_mode & 0755);
      }
      break;
    }
    }
  }
}

} // namespace unpack
