/*
 * Turns system calls into steps whose success means that the data is on the disk. replaceFile
 * chains them: writeSynced secures the bytes under a temporary name, a rename gives them the final
 * one, and syncDirectory makes the rename last. exchangePaths syncs nothing, so its caller must
 * sync the directory afterwards.
 */
#include "loader/durable_file.h"

#include "core/unique_fd.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace durable {

bool writeSynced(int fd, const QByteArray &data) {
  for (qint64 done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    // A write may take fewer bytes than asked; the loop goes on behind them.
    done += n;
  }
  return ::fdatasync(fd) == 0;
}

bool syncDirectory(const QString &dir) {
  const UniqueFd fd(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return false;
  return ::fsync(fd.get()) == 0;
}

bool replaceFile(const QString &dir, const char *name, const QByteArray &data) {
  const QByteArray target = QFile::encodeName(dir) + '/' + name;
  // In the same directory, because a rename cannot cross file systems.
  QByteArray temp = target + ".XXXXXX";
  UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
  if (!fd)
    return false;
  // mkostemp creates the file with mode 0600.
  bool ok = fchmod(fd.get(), 0644) == 0 && writeSynced(fd.get(), data);
  ok = fd.close() == 0 && ok;
  ok = ok && ::rename(temp.constData(), target.constData()) == 0;
  if (!ok) {
    ::unlink(temp.constData());
    return false;
  }
  // On a failure here the new bytes already bear the name.
  return syncDirectory(dir);
}

bool syncFileSystemOf(const QString &path) {
  UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return false;
  const bool ok = ::syncfs(fd.get()) == 0;
  // Closing the descriptor may change errno, which the caller reports.
  const int saved = errno;
  fd.reset();
  errno = saved;
  return ok;
}

bool exchangePaths(const QString &a, const QString &b) {
  const QByteArray na = QFile::encodeName(a), nb = QFile::encodeName(b);
  return renameat2(AT_FDCWD, na.constData(), AT_FDCWD, nb.constData(), RENAME_EXCHANGE) == 0;
}

} // namespace durable
