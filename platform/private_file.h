#pragma once

// Log files of this process: plain files of the user alone.

#include <QByteArray>
#include <cstdio>

namespace platform {

enum class PrivateFileOpen {
  Append,    // at the end of the file, created when missing
  CreateNew, // only a file that does not exist yet
  Truncate,  // emptied, created when missing
};

// Opens path for writing through stdio, never through a symbolic link; a
// file it creates is readable by the owner only (0600). Null on failure.
FILE *openPrivateFile(const QByteArray &path, PrivateFileOpen how);

} // namespace platform
