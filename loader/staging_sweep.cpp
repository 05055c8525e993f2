#include "loader/staging_sweep.h"

#include "core/directory_tree.h"
#include "loader/cache_dir.h"
#include "loader/cache_state.h"
#include "loader/set_aside.h"
#include "loader/viewer_in_use.h"

#include <QDir>
#include <QFile>

#include <cctype>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

namespace cache_state {

namespace {

// A temporary file of a record that durable::replaceFile writes: the
// record's name, a dot and mkostemp's six characters.
bool recordTemp(const char *name) {
  for (const char *record : {cache_files::kVersionFile, cache_files::kInstallRecord}) {
    const size_t n = std::strlen(record);
    if (std::strncmp(name, record, n) != 0 || name[n] != '.' || std::strlen(name + n + 1) != 6)
      continue;
    bool random = true;
    for (const char *c = name + n + 1; *c; ++c)
      random = random && std::isalnum(static_cast<unsigned char>(*c));
    if (random)
      return true;
  }
  return false;
}

struct Leftovers {
  QStringList staging; // names
  QStringList temps;   // names
};

// The directories (or links to one) whose names begin with the prefix, in
// any case, and the records' temporary files. Read with readdir: a QDir
// name filter compiles a regular expression, which costs a cached start
// more than the listing itself.
Leftovers leftovers(const QString &cacheDir) {
  Leftovers found;
  DIR *dir = ::opendir(QFile::encodeName(cacheDir).constData());
  if (!dir)
    return found;
  const size_t prefix = std::strlen(kStagingPrefix);
  while (const dirent *e = ::readdir(dir)) {
    if (recordTemp(e->d_name)) {
      found.temps << QFile::decodeName(e->d_name);
      continue;
    }
    if (::strncasecmp(e->d_name, kStagingPrefix, prefix) != 0)
      continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))
      found.staging << QFile::decodeName(e->d_name);
  }
  ::closedir(dir);
  return found;
}

} // namespace

bool hasStaleStaging(const QString &cacheDir) {
  const Leftovers found = leftovers(cacheDir);
  return !found.staging.isEmpty() || !found.temps.isEmpty();
}

QStringList stagingFolders(const QString &cacheDir) {
  const QDir dir(cacheDir);
  QStringList paths;
  for (const QString &name : leftovers(cacheDir).staging)
    paths << dir.filePath(name);
  return paths;
}

namespace {

// Only an update that holds the lock writes them.
void removeTemps(const QString &cacheDir, const QStringList &temps) {
  const QDir dir(cacheDir);
  for (const QString &name : temps)
    QFile::remove(dir.filePath(name));
}

} // namespace

void removeStaleStaging(const QString &cacheDir, const in_use::Scan &scan) {
  // An old viewer tree moved here at a swap stays while a process uses it,
  // and one set aside by a swap cut short stays until a start puts it back.
  const QDir dir(cacheDir);
  const Leftovers found = leftovers(cacheDir);
  for (const QString &name : found.staging) {
    const QString path = dir.filePath(name);
    if (!set_aside::holdsTree(cacheDir, path) && scan.user(path) == 0)
      remove_own_tree(path);
  }
  removeTemps(cacheDir, found.temps);
}

void removeStaleStaging(const QString &cacheDir) {
  const Leftovers found = leftovers(cacheDir);
  if (!found.staging.isEmpty()) {
    QStringList paths;
    for (const QString &name : found.staging)
      paths << QDir(cacheDir).filePath(name);
    removeStaleStaging(cacheDir, in_use::Scan(paths));
  } else {
    removeTemps(cacheDir, found.temps);
  }
}

} // namespace cache_state
