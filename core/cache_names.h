#pragma once

// Names of files in the viewer's cache directories.

#include <QByteArray>
#include <QString>

struct CacheRecord {
  QString dir;
  bool created = false;
};
struct CacheGroup {
  QByteArray code;
  CacheRecord *cache = nullptr;
};
struct CacheItem {
  QString file_name;
  CacheGroup *group = nullptr;
};

// dir + "/" + name; with flatten (non-null) every '/' after the first becomes
// '-'; number != -1 appends ".MF_%04d".
QByteArray cache_file_name(const char *name, const char *dir, const void *flatten, int number);
QByteArray cache_file_name_for_item(const CacheItem *item, int number);
QString cache_path(const CacheItem *item);
bool recreate_cache_dir(CacheItem *item);
bool item_code_matches(const CacheItem *item, const char *text);
