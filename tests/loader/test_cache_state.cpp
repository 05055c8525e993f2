#include "loader/cache_state.h"
#include "loader/server_version.h"
#include "loader/staging_sweep.h"
#include "loader/update_lock.h"

#include "loader/cache_dir.h"
#include "loader/install_record.h"
#include "loader/set_aside.h"
#include "tests/kit/deep_tree.h"
#include "tests/kit/file_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using kit::readFile;

namespace {

bool writeFile(const QString &path, const QByteArray &data) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// A start's compare: an equal text is written once more.
bool compare(const QString &cache, const QByteArray &server) {
  const bool due = cache_state::updateDue(cache, server);
  if (!due)
    cache_state::rewriteSameVersion(cache, server);
  return due;
}

} // namespace

TEST(Versions, CacheFileComparedWhole) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString cache = dir.path();
  const QString file = dir.filePath("updateversion.txt");
  EXPECT_TRUE(compare(cache, "4.11.87156")); // no file

  // Longer than 18 characters and equal: no update, file written again.
  const QByteArray longVersion = "4.11.87156-rc1-build-20240101";
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(longVersion);
  f.close();
  EXPECT_FALSE(compare(cache, longVersion));
  EXPECT_EQ(readFile(file), longVersion);
  // Same first 18 characters, different ending: update.
  EXPECT_TRUE(compare(cache, "4.11.87156-rc1-build-20240202"));
  // A line end kept in the cache counts.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write("5.0.1\n");
  f.close();
  EXPECT_TRUE(compare(cache, "5.0.1"));
  EXPECT_EQ(readFile(file), QByteArray("5.0.1\n"));
  // Equal as far as it is read, but longer: written anew with the server text.
  const QByteArray readPart(kMaxVersionText, '7');
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(readPart + "tail");
  f.close();
  // The compare alone changes nothing; the rewrite makes it the server's.
  EXPECT_FALSE(cache_state::updateDue(cache, readPart));
  EXPECT_EQ(readFile(file), readPart + "tail");
  EXPECT_FALSE(compare(cache, readPart));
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

// The lock is the kernel's: exclusive against any other holder, shared
// among starts that only launch, and a file left behind (empty or with any
// text) holds nobody. No sharing while an update holds it.
TEST(CacheState, LockIsExclusiveSharedOnlyAmongLaunchesAndFreeWhateverTheFileHolds) {
  QTemporaryDir cache;
  ASSERT_TRUE(cache.isValid());
  const QString path = cache.filePath(".update.lock");
  for (const QByteArray &left : {QByteArray(), QByteArray("garbage\n\xff 1"), QByteArray("1\n")}) {
    ASSERT_TRUE(writeFile(path, left));
    cache_state::UpdateLock first(cache.path());
    ASSERT_TRUE(first.acquire());
    EXPECT_EQ(readFile(path), QByteArray::number(qint64(::getpid())) + '\n');
    cache_state::UpdateLock second(cache.path());
    EXPECT_FALSE(second.acquire());
    EXPECT_FALSE(second.tryShared());
  }
  {
    cache_state::UpdateLock a(cache.path()), b(cache.path()), c(cache.path());
    EXPECT_TRUE(a.tryShared());
    EXPECT_TRUE(b.tryShared());
    EXPECT_FALSE(c.acquire());
  }
  // Made by the lock for its owner only.
  ASSERT_TRUE(QFile::remove(path));
  cache_state::UpdateLock made(cache.path());
  ASSERT_TRUE(made.acquire());
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A link or a folder in the place of the lock file (in the loader's own
// cache) is replaced by the lock file, never followed: the first lock takes
// it, nothing outside changes, and the lock is on that one file. As root and
// as nobody, whom a read-only folder would stop.
TEST(CacheState, LinkOrFolderInThePlaceOfTheLockFileIsReplaced) {
  struct Case {
    const char *name;
    std::function<bool(const QByteArray &lock, const QByteArray &outside)> plant;
  } cases[] = {
      {"link to a file",
       [](const QByteArray &lock, const QByteArray &outside) {
         return ::symlink((outside + "/file").constData(), lock.constData()) == 0;
       }},
      {"link to a folder",
       [](const QByteArray &lock, const QByteArray &outside) {
         return ::symlink(outside.constData(), lock.constData()) == 0;
       }},
      {"dangling link",
       [](const QByteArray &lock, const QByteArray &outside) {
         return ::symlink((outside + "/none").constData(), lock.constData()) == 0;
       }},
      {"empty folder", [](const QByteArray &lock,
                          const QByteArray &) { return ::mkdir(lock.constData(), 0700) == 0; }},
      {"read-only folder with a read-only folder in it",
       [](const QByteArray &lock, const QByteArray &) {
         return ::mkdir(lock.constData(), 0700) == 0 &&
                ::mkdir((lock + "/sub").constData(), 0700) == 0 &&
                writeFile(QFile::decodeName(lock + "/sub/file"), "x") &&
                ::chmod((lock + "/sub").constData(), 0500) == 0 &&
                ::chmod(lock.constData(), 0500) == 0;
       }},
  };
  for (const bool nobody : {false, true})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (nobody ? ", as nobody" : ", as root"));
      kit::OwnedScratch scratch(nobody);
      ASSERT_TRUE(scratch.ok());
      const QByteArray cache = scratch.path() + "/cache", outside = scratch.path() + "/outside";
      const QByteArray lock = cache + "/.update.lock";
      const int code = kit::runLimited(64, nobody, [&] {
        if (::mkdir(cache.constData(), 0700) != 0 || ::mkdir(outside.constData(), 0755) != 0 ||
            !writeFile(QFile::decodeName(outside + "/file"), "keep") || !c.plant(lock, outside))
          return kit::fail("cannot plant");
        int failed = 0;
        cache_state::UpdateLock first(QFile::decodeName(cache));
        if (!first.acquire())
          failed += kit::fail("the lock is not taken");
        struct stat st {};
        if (::lstat(lock.constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
            (st.st_mode & 07777) != 0600)
          failed += kit::fail("no lock file of mode 0600 in its place");
        cache_state::UpdateLock second(QFile::decodeName(cache));
        if (second.acquire() || second.tryShared())
          failed += kit::fail("a second lock is had beside the first");
        if (readFile(QFile::decodeName(outside + "/file")) != "keep" ||
            QDir(QFile::decodeName(outside))
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot) !=
                QStringList{"file"})
          failed += kit::fail("outside changed");
        const QStringList left =
            QDir(QFile::decodeName(cache))
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        if (left != QStringList{".update.lock"})
          failed += kit::fail("the cache holds", left.join(' '));
        return failed;
      });
      EXPECT_EQ(code, 0);
    }
}

// Starts that all find a link in the place of the lock file at once each
// replace what they find, the lock file of another among it: still never
// two of them hold the lock at the same time.
TEST(CacheState, StartsReplacingTheLockFileTogetherNeverHoldItTwice) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray cache = QFile::encodeName(dir.path()), lock = cache + "/.update.lock";
  const QByteArray holders = QFile::encodeName(dir.filePath("holders"));
  ASSERT_EQ(::mkdir(holders.constData(), 0700), 0);
  constexpr int kStarts = 8, kRounds = 30;
  int twice = 0, held = 0;
  for (int round = 0; round < kRounds; ++round) {
    ::unlink(lock.constData());
    ASSERT_EQ(::symlink("elsewhere", lock.constData()), 0);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::fflush(nullptr);
    std::vector<pid_t> starts;
    for (int i = 0; i < kStarts; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        char c;
        while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        cache_state::UpdateLock start(QFile::decodeName(cache));
        if (!start.acquire())
          _exit(0);
        const QByteArray mine = holders + '/' + QByteArray::number(qint64(::getpid()));
        const int fd = ::open(mine.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ::close(fd);
        ::usleep(20000); // the time an update holds it
        const int others = int(QDir(QFile::decodeName(holders)).entryList(QDir::Files).size()) - 1;
        ::unlink(mine.constData());
        _exit(fd < 0 ? 3 : others > 0 ? 1 : 2);
      }
      ASSERT_GT(pid, 0);
      starts.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]); // all go
    for (const pid_t pid : starts) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 3);
      twice += WEXITSTATUS(status) == 1;
      held += WEXITSTATUS(status) != 0;
    }
  }
  EXPECT_EQ(twice, 0) << "of " << held << " holds in " << kRounds << " rounds";
  EXPECT_GE(held, kRounds);
}

// A lock file removed (by hand) while a start waits on it: once its holder
// is gone, the waiter's lock on the removed file would hold nobody, so it
// takes the lock of the file that now has the name, or none while another
// start holds that.
TEST(CacheState, LockOnALockFileRemovedMeanwhileHoldsNobody) {
  QTemporaryDir cache;
  ASSERT_TRUE(cache.isValid());
  std::unique_ptr<cache_state::UpdateLock> holder(new cache_state::UpdateLock(cache.path()));
  ASSERT_TRUE(holder->acquire());
  cache_state::UpdateLock waiter(cache.path());
  EXPECT_FALSE(waiter.tryShared());
  ASSERT_TRUE(QFile::remove(cache.filePath(".update.lock")));
  cache_state::UpdateLock next(cache.path());
  ASSERT_TRUE(next.acquire());
  holder.reset();
  EXPECT_FALSE(waiter.tryShared());
  EXPECT_FALSE(waiter.acquire());
}

// Another ordinary user cannot open the lock file, so cannot hold the lock
// of this cache (as nobody: modes mean nothing to root).
TEST(CacheState, AnotherUserCannotHoldTheLock) {
  kit::OwnedScratch cache(false);
  ASSERT_TRUE(cache.ok());
  const QString dir = QFile::decodeName(cache.path());
  cache_state::UpdateLock lock(dir);
  ASSERT_TRUE(lock.acquire());
  const QByteArray path = cache.path() + "/.update.lock";
  EXPECT_EQ(kit::runLimited(16, true,
                            [&] {
                              const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
                              return fd < 0 && errno == EACCES ? 0 : 1;
                            }),
            0);
}

// A start after a crash between an update's swap and its version file
// writes the version file when the live tree is whole, its record names the
// server's version from the same server directory and the version file
// still names what that update replaced; in no other case.
TEST(CacheState, FinishCommitOnlyForAWholeTreeRecordedWithThatVersion) {
  const QByteArray source = "/srv/www/htdocs";
  struct Case {
    const char *name;
    const char *recordedVersion; // null: an older record that names none
    const char *recordedSource;
    const char *replaced;    // what the record says the update replaced; null: nothing
    const char *versionFile; // null: none
    bool cutExecutable;
    bool finished;
  } cases[] = {
      {"crash before the version file", "4.12.2", "/srv/www/htdocs", "4.12.1", "4.12.1", false,
       true},
      // A missing version file is an update, also after a crash in a first
      // install.
      {"no version file", "4.12.2", "/srv/www/htdocs", nullptr, nullptr, false, false},
      {"version file removed since", "4.12.2", "/srv/www/htdocs", "4.12.1", nullptr, false, false},
      {"version file edited to another version", "4.12.2", "/srv/www/htdocs", "4.12.1", "4.12.0",
       false, false},
      {"record from before the replaced version was kept", "4.12.2", "/srv/www/htdocs", nullptr,
       "4.12.1", false, false},
      {"record of another version", "4.12.3", "/srv/www/htdocs", "4.12.1", "4.12.1", false, false},
      {"record from another directory", "4.12.2", "/srv/www/htdocs/ohnegl", "4.12.1", "4.12.1",
       false, false},
      {"record naming no version", nullptr, "/srv/www/htdocs", "4.12.1", "4.12.1", false, false},
      {"tree not whole", "4.12.2", "/srv/www/htdocs", "4.12.1", "4.12.1", true, false},
      {"nothing to finish", "4.12.2", "/srv/www/htdocs", "4.12.1", "4.12.2", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString cache = dir.path();
    const QString exe = dir.filePath(cache_files::kViewerExecutable);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(exe).absolutePath()));
    QFile f(exe);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(3000, 'v'));
    f.close();
    install_record::Installed installed;
    installed.version = c.recordedVersion;
    installed.source = c.recordedSource;
    if (c.replaced)
      installed.replaced = QByteArray(c.replaced);
    QByteArray record;
    QString error;
    ASSERT_TRUE(install_record::describe(cache, &record, &error, false, installed));
    ASSERT_TRUE(install_record::write(cache, record));
    if (c.versionFile) {
      ASSERT_TRUE(cache_state::writeVersion(cache, c.versionFile));
    }
    if (c.cutExecutable) {
      ASSERT_TRUE(f.resize(10));
    }
    EXPECT_EQ(cache_state::finishCommit(cache, source, "4.12.2"), c.finished);
    const QString versionFile = dir.filePath(cache_files::kVersionFile);
    if (c.finished) {
      EXPECT_EQ(readFile(versionFile), QByteArray("4.12.2"));
    } else if (c.versionFile) {
      EXPECT_EQ(readFile(versionFile), QByteArray(c.versionFile));
    } else {
      EXPECT_FALSE(QFileInfo::exists(versionFile));
    }
  }
}

// What a killed update leaves of its records' temporary files goes with the
// stale staging; other names stay.
TEST(CacheState, TemporaryRecordFilesGoWithTheStaleStaging) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString cache = dir.path();
  const QStringList temps = {"installrecord.txt.Ab12Cd", "updateversion.txt.zZ09aa"};
  const QStringList kept = {"installrecord.txt",      "updateversion.txt",
                            "installrecord.txt.keep", "updateversion.txt.Ab12Cd7",
                            "netzinfo.txt.Ab12Cd",    "installrecord.txt.Ab-2Cd"};
  EXPECT_FALSE(cache_state::hasStaleStaging(cache));
  for (const QString &name : temps) {
    ASSERT_TRUE(writeFile(dir.filePath(name), "x"));
    EXPECT_TRUE(cache_state::hasStaleStaging(cache)) << name.toStdString();
  }
  for (const QString &name : kept)
    ASSERT_TRUE(writeFile(dir.filePath(name), "x"));
  cache_state::removeStaleStaging(cache);
  QStringList left = QDir(cache).entryList(QDir::Files | QDir::Hidden);
  QStringList want = kept;
  left.sort();
  want.sort();
  EXPECT_EQ(left, want);
  EXPECT_FALSE(cache_state::hasStaleStaging(cache));
}

namespace {

// A bundle below `root` whose Resources/version says `name`.
void makeBundle(const QString &root, const QByteArray &name) {
  const QString app = root + "/" + cache_files::kViewerBundle;
  ASSERT_TRUE(QDir().mkpath(app + "/Contents/MacOS") && QDir().mkpath(app + "/Contents/Resources"));
  QFile exe(root + "/" + cache_files::kViewerExecutable);
  ASSERT_TRUE(exe.open(QIODevice::WriteOnly));
  exe.write(QByteArray(3000, 'v') + name);
  exe.close();
  QFile version(app + "/Contents/Resources/version");
  ASSERT_TRUE(version.open(QIODevice::WriteOnly));
  version.write(name);
}

// The record of the bundle below `root`, written into `into`, of an update
// that replaced the version `replaced` (null: none).
void record(const QString &root, const QString &into, const QByteArray &version,
            const char *replaced = "4.12.1") {
  install_record::Installed installed;
  installed.version = version;
  installed.source = "/srv/www/htdocs";
  if (replaced)
    installed.replaced = QByteArray(replaced);
  QByteArray text;
  QString error;
  ASSERT_TRUE(install_record::describe(root, &text, &error, false, installed))
      << error.toStdString();
  ASSERT_TRUE(install_record::write(into, text));
}

} // namespace

// A swap cut short: the live place is empty (two renames), or holds what
// was left of the old tree while it was removed after its copy (a tree that
// cannot be moved); the old tree lies in the staging folder that the mark
// names, the new one in its root with the record it was staged with. The new
// one goes back when its commit can be finished, else the old one when it is
// whole; a tree that is not whole stays where it is, and so does its staging
// folder. An older tree another staging folder keeps, though whole against
// the cache's record, never goes back.
TEST(CacheState, SetAsideTreeGoesBackWhenWhole) {
  using set_aside::Kind;
  enum class Live { Empty, Bundle, OldRemains, OldWhole };
  struct Case {
    const char *name;
    bool marked;
    Kind kind;
    Live before;
    const char *stagedVersion; // null: no staged record
    const char *versionFile;   // what the cache's version file names
    const char *server;        // the server's version; empty: none
    bool damageNew, damageOld;
    const char *live; // "old", "new", or null: the live place stays as it was
  } cases[] = {
      {"new tree recorded with the server's version", true, Kind::Renamed, Live::Empty, "4.12.2",
       "4.12.1", "4.12.2", false, false, "new"},
      {"staged record of another version", true, Kind::Renamed, Live::Empty, "4.12.3", "4.12.1",
       "4.12.2", false, false, "old"},
      {"no staged record", true, Kind::Renamed, Live::Empty, nullptr, "4.12.1", "4.12.2", false,
       false, "old"},
      {"server names no version", true, Kind::Renamed, Live::Empty, "4.12.2", "4.12.1", "", false,
       false, "old"},
      {"new tree not whole", true, Kind::Renamed, Live::Empty, "4.12.2", "4.12.1", "4.12.2", true,
       false, "old"},
      {"version file changed since", true, Kind::Renamed, Live::Empty, "4.12.2", "4.12.0", "4.12.2",
       false, false, "old"},
      {"neither can go back", true, Kind::Renamed, Live::Empty, "4.12.3", "4.12.1", "4.12.2", false,
       true, nullptr},
      {"live place not empty", true, Kind::Renamed, Live::Bundle, "4.12.2", "4.12.1", "4.12.2",
       false, false, nullptr},
      {"nothing marked", false, Kind::Renamed, Live::Empty, "4.12.2", "4.12.1", "4.12.2", false,
       false, nullptr},
      {"copied, part of the old tree left, new recorded", true, Kind::Copied, Live::OldRemains,
       "4.12.2", "4.12.1", "4.12.2", false, false, "new"},
      {"copied, part of the old tree left, server names none", true, Kind::Copied, Live::OldRemains,
       "4.12.2", "4.12.1", "", false, false, "old"},
      {"copied, the old tree not yet removed", true, Kind::Copied, Live::OldWhole, "4.12.2",
       "4.12.1", "", false, false, "old"},
      {"copied, neither can go back", true, Kind::Copied, Live::OldRemains, "4.12.3", "4.12.1",
       "4.12.2", false, true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString cache = dir.path();
    const QString staging = dir.filePath(".staging-AbC123");
    const QString older = dir.filePath(".staging-older");
    const QString root = staging + "/root";
    makeBundle(staging, "old");
    record(staging, cache, "4.12.1");
    makeBundle(older, "odd"); // the same names and sizes
    makeBundle(root, "new");
    ASSERT_TRUE(cache_state::writeVersion(cache, c.versionFile));
    if (c.stagedVersion)
      record(root, root, c.stagedVersion);
    if (c.damageNew) {
      ASSERT_TRUE(QFile::remove(root + "/kalmiranrt.app/Contents/Resources/version"));
    }
    if (c.damageOld) {
      ASSERT_TRUE(QFile::remove(staging + "/kalmiranrt.app/Contents/Resources/version"));
    }
    if (c.before != Live::Empty)
      makeBundle(cache, c.before == Live::Bundle ? "live" : "old");
    if (c.before == Live::OldRemains) {
      ASSERT_TRUE(QFile::remove(cache + "/" + cache_files::kViewerExecutable));
    }
    if (c.marked) {
      ASSERT_TRUE(set_aside::mark(cache, staging, c.kind));
    }
    const QString version = cache + "/kalmiranrt.app/Contents/Resources/version";

    // A sweep before the start settles the mark keeps the folder only while
    // the swap is not done.
    EXPECT_EQ(set_aside::holdsTree(cache, staging), c.marked && c.before != Live::Bundle);
    EXPECT_FALSE(set_aside::holdsTree(cache, older));
    EXPECT_EQ(set_aside::restoreTree(cache, "/srv/www/htdocs", c.server), bool(c.live));
    if (c.live) {
      EXPECT_EQ(readFile(version), QByteArray(c.live));
      install_record::Installed installed;
      QByteArray why;
      EXPECT_EQ(install_record::check(cache, &why, nullptr, &installed),
                install_record::Check::Whole)
          << why.constData();
      EXPECT_EQ(installed.version, QByteArray(c.live == QByteArray("new") ? "4.12.2" : "4.12.1"));
    } else {
      EXPECT_EQ(readFile(version), QByteArray(c.before == Live::Bundle ? "live" : ""));
    }
    // Staging goes once the swap is settled, never while it holds the only
    // trees; the older tree goes as soon as no process uses it.
    const bool kept = c.marked && !c.live && c.before != Live::Bundle;
    EXPECT_EQ(QFileInfo::exists(dir.filePath(set_aside::kMarkFile)), kept);
    cache_state::removeStaleStaging(cache);
    EXPECT_EQ(QFileInfo::exists(staging), kept);
    EXPECT_FALSE(QFileInfo::exists(older));
  }
}
