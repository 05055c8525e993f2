#include "loader/cache_state.h"
#include "loader/server_version.h"

#include "loader/cache_dir.h"
#include "tests/kit/file_text.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using kit::readFile;

TEST(Versions, CacheFileComparedWhole) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString cache = dir.path();
  const QString file = dir.filePath("updateversion.txt");
  EXPECT_TRUE(cache_state::versionDiffers(cache, "4.11.87156")); // no file

  // Longer than 18 characters and equal: no update, file written again.
  const QByteArray longVersion = "4.11.87156-rc1-build-20240101";
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(longVersion);
  f.close();
  EXPECT_FALSE(cache_state::versionDiffers(cache, longVersion));
  EXPECT_EQ(readFile(file), longVersion);
  // Same first 18 characters, different ending: update.
  EXPECT_TRUE(cache_state::versionDiffers(cache, "4.11.87156-rc1-build-20240202"));
  // A line end kept in the cache counts.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write("5.0.1\n");
  f.close();
  EXPECT_TRUE(cache_state::versionDiffers(cache, "5.0.1"));
  EXPECT_EQ(readFile(file), QByteArray("5.0.1\n"));
  // Equal as far as it is read, but longer: written anew with the server text.
  const QByteArray readPart(kMaxVersionText, '7');
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(readPart + "tail");
  f.close();
  EXPECT_FALSE(cache_state::versionDiffers(cache, readPart));
  EXPECT_EQ(readFile(file), readPart);
}

// A version file that cannot replace the old one is reported, and its
// temporary copy does not stay behind.
TEST(CacheState, VersionFileThatCannotBeReplacedIsReported) {
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());
  const QString cache = work.filePath("cache");
  QDir(cache).mkpath(QStringLiteral("%1/held").arg(cache_files::kVersionFile));
  EXPECT_FALSE(cache_state::writeVersion(cache, "2.0.0"));
  EXPECT_FALSE(cache_state::writeVersion(work.filePath("missing"), "2.0.0"));
  EXPECT_EQ(QDir(cache).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{cache_files::kVersionFile});
  EXPECT_TRUE(cache_state::writeVersion(work.path(), "2.0.0"));
  EXPECT_EQ(readFile(work.filePath(cache_files::kVersionFile)), QByteArray("2.0.0"));
}

TEST(CacheState, LockIsExclusive) {
  QTemporaryDir cache;
  ASSERT_TRUE(cache.isValid());
  cache_state::UpdateLock first(cache.path());
  ASSERT_TRUE(first.acquire(0));
  cache_state::UpdateLock second(cache.path());
  EXPECT_FALSE(second.acquire(100));
}
