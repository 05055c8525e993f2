#include "loader/tree_check.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace unpack {

namespace {

bool isInside(const QString &path, const QString &root) {
  return path == root || path.startsWith(root + QLatin1Char('/'));
}

} // namespace

QString checkUnpackedTree(const QString &root) {
  const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFileInfo fi(path);
    if (fi.isSymLink()) {
      QString resolved = fi.canonicalFilePath();
      if (resolved.isEmpty()) {
        // Dangling: resolve the directory it sits in, then the target text.
        char buf[4096];
        ssize_t n = readlink(QFile::encodeName(path).constData(), buf, sizeof buf - 1);
        if (n < 0)
          return QStringLiteral("Link nicht lesbar: %1").arg(path);
        const QString target = QFile::decodeName(QByteArray(buf, int(n)));
        const QString parent = QFileInfo(fi.path()).canonicalFilePath();
        resolved = QDir::cleanPath(
            target.startsWith(QLatin1Char('/')) ? target : parent + QLatin1Char('/') + target);
      }
      if (!isInside(resolved, canonicalRoot))
        return QStringLiteral("Link zeigt aus dem Archiv heraus: %1").arg(path);
      continue;
    }
    struct stat st;
    QByteArray native = QFile::encodeName(path);
    if (lstat(native.constData(), &st) != 0)
      return QStringLiteral("Datei nicht lesbar: %1").arg(path);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return QStringLiteral("Unerlaubter Dateityp: %1").arg(path);
    if (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH))
      chmod(native.constData(), st.st_mode & 0755);
  }
  return QString();
}

} // namespace unpack
