/*
 * Opens the file by descriptor first, for flags and a mode that fopen cannot express portably,
 * then wraps it in a stream the caller must close.
 */
#include "platform/private_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

FILE *openPrivateFile(const QByteArray &path, PrivateFileOpen how) {
  const int mode = how == PrivateFileOpen::Append      ? O_APPEND
                   : how == PrivateFileOpen::CreateNew ? O_EXCL
                                                       : O_TRUNC;
  int fd;
  do {
    fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | mode, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return nullptr;
  FILE *f = fdopen(fd, how == PrivateFileOpen::Append ? "a" : "w");
  // fdopen takes over the descriptor only when it succeeds.
  if (!f)
    ::close(fd);
  return f;
}

} // namespace platform
