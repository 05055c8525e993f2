/*
 * Builds file names for cached items, as bytes or as text, and prepares the cache directory on
 * disk. An item leads through its group to the cache record with the directory, and a gap in that
 * chain ends the call with an empty or false result. A non-null dicomdir_path serves only as a
 * switch that folds subdirectories into the file name.
 */
#include "core/cache_names.h"

#include "core/loader_globals.h"

#include <QFile>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Keeps the first '/' wherever it stands: "c/a/b" becomes "c/a-b", but "/c/a/b" becomes "/c-a-b".
QByteArray flattened(QByteArray s) {
  int first = s.indexOf('/');
  if (first < 0)
    return s;
  for (int i = first + 1; i < s.size(); ++i)
    if (s[i] == '/')
      s[i] = '-';
  return s;
}

const CacheRecord *cacheOf(const CacheItem *item) {
  if (!item || !item->group || !item->group->cache)
    return nullptr;
  return item->group->cache;
}
} // namespace

QByteArray cache_file_name(const char *name, const char *dir, const void *flatten, int number) {
  if (!name || !dir)
    return QByteArray();
  QByteArray s(dir);
  if (!s.isEmpty())
    s += '/';
  s += name;
  if (flatten)
    s = flattened(s);
  if (number != -1) {
    // Zero-padded as printf's %04d pads: the sign first ("-005", not "00-5").
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", number);
    s += ".MF_";
    s += digits;
  }
  return s;
}

QByteArray cache_file_name_for_item(const CacheItem *item, int number) {
  const CacheRecord *c = cacheOf(item);
  if (!c)
    return QByteArray();
  // Named locals keep the encoded bytes alive while the constData() pointers are in use.
  const QByteArray name = QFile::encodeName(item->file_name);
  const QByteArray dir = QFile::encodeName(c->dir);
  return cache_file_name(name.constData(), dir.constData(),
                         dicomdir_path.isNull() ? nullptr : dicomdir_path.constData(), number);
}

QString cache_path(const CacheItem *item) {
  const CacheRecord *c = cacheOf(item);
  if (!c || item->file_name.isNull() || c->dir.isNull())
    return QString();
  QString s = c->dir;
  if (!s.isEmpty())
    s += QLatin1Char('/');
  s += item->file_name;
  if (!dicomdir_path.isNull())
    s = QFile::decodeName(flattened(QFile::encodeName(s)));
  return s;
}

bool recreate_cache_dir(CacheItem *item) {
  if (!item || !item->group || !item->group->cache || item->group->cache->dir.isNull())
    return false;
  CacheRecord *c = item->group->cache;
  const QByteArray dir = QFile::encodeName(c->dir);
  struct stat st;
  // lstat does not follow links, so a symbolic link in this place is removed too, even one to a
  // directory.
  if (::lstat(dir.constData(), &st) == 0 && !S_ISDIR(st.st_mode))
    ::unlink(dir.constData());
  if (!c->created)
    ::mkdir(dir.constData(), 0777);
  c->created = true;
  return true;
}

// Compares at most two bytes: code "CTX" matches text "CT1", while a one-byte code matches only
// that same single byte.
bool item_code_matches(const CacheItem *item, const char *text) {
  if (!cacheOf(item) || !text)
    return false;
  const QByteArray &code = item->group->code;
  return std::strncmp(text, code.constData(), 2) == 0;
}
