#include "loader/staged_unpack.h"

#include "loader/cache_dir.h"
#include "loader/cache_state.h"
#include "loader/durable_commit.h"
#include "loader/staging_sweep.h"

#include "core/config_record.h"
#include "core/settings.h"
#include "tests/kit/child_process.h"
#include "tests/kit/loader/staged_install.h"
#include "tests/kit/scratch_home.h"
#include "tests/kit/shell.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kit::shell;

QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The archive staged whole, then unpacked from the staged copy (the route
// of a signed archive), and committed.
bool installStaged(const QByteArray &archive, const QString &cache, const QByteArray &version,
                   QString *error) {
  return kit::unpackAndInstall(archive, cache, version, error, kit::Route::Staged, 1 << 30);
}

class ViewerUpdate : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(work.isValid());
    cache = work.filePath("cache");
    src = work.filePath("src");
    QDir().mkpath(cache);
    QDir().mkpath(src);
  }

  // A bundle whose viewer prints `marker`.
  QByteArray makeArchive(const QString &marker, const QString &extra = QString()) {
    shell(src, QStringLiteral(
                   "rm -rf b && mkdir -p b/kalmiranrt.app/Contents/MacOS && cd b && "
                   "printf '#!/bin/sh\\necho %1\\n' > kalmiranrt.app/Contents/MacOS/kalmiranrt && "
                   "chmod 755 kalmiranrt.app/Contents/MacOS/kalmiranrt && "
                   "ln -s MacOS kalmiranrt.app/Contents/Current && %2 "
                   "tar -cjf ../a.tar.bz2 kalmiranrt.app")
                   .arg(marker, extra.isEmpty() ? QString() : extra + QStringLiteral(" &&")));
    return readAll(QDir(src).filePath("a.tar.bz2"));
  }

  void installOld() {
    QString error;
    ASSERT_TRUE(installStaged(makeArchive("old"), cache, "1.0.1", &error)) << error.toStdString();
  }

  void expectOldKept() {
    EXPECT_EQ(readAll(QDir(cache).filePath(cache_files::kVersionFile)), QByteArray("1.0.1"));
    EXPECT_TRUE(readAll(QDir(cache).filePath(cache_files::kViewerExecutable)).contains("old"));
    EXPECT_TRUE(QFileInfo(QDir(cache).filePath(cache_files::kViewerExecutable)).isExecutable());
  }

  QTemporaryDir work;
  QString cache, src;
};

TEST_F(ViewerUpdate, InstallsAndReplacesAndWritesVersionLast) {
  installOld();
  expectOldKept();
  QString error;
  // The version file is readable by all whatever the umask.
  const mode_t mask = umask(077);
  const bool installed = installStaged(makeArchive("new"), cache, "1.0.2", &error);
  umask(mask);
  ASSERT_TRUE(installed) << error.toStdString();
  EXPECT_TRUE(readAll(QDir(cache).filePath(cache_files::kViewerExecutable)).contains("new"));
  EXPECT_EQ(readAll(QDir(cache).filePath(cache_files::kVersionFile)), QByteArray("1.0.2"));
  struct stat st;
  ASSERT_EQ(
      stat(QFile::encodeName(QDir(cache).filePath(cache_files::kVersionFile)).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing of the staging area or the archive stays behind.
  QStringList left = QDir(cache).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  left.removeAll(QStringLiteral("kalmiranrt.app"));
  left.removeAll(QStringLiteral("updateversion.txt"));
  left.removeAll(QStringLiteral("installrecord.txt"));
  EXPECT_TRUE(left.isEmpty()) << left.join(',').toStdString();
}

// Whatever the umask lets through.
TEST_F(ViewerUpdate, ClearsGroupAndOtherWriteBits) {
  QString error;
  QByteArray a = makeArchive("new", "chmod 777 kalmiranrt.app/Contents/MacOS/kalmiranrt");
  const mode_t mask = umask(0);
  const bool installed = installStaged(a, cache, "2", &error);
  umask(mask);
  ASSERT_TRUE(installed) << error.toStdString();
  struct stat st;
  ASSERT_EQ(
      stat(QFile::encodeName(QDir(cache).filePath(cache_files::kViewerExecutable)).constData(),
           &st),
      0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

struct Bad {
  const char *name;
  const char *build; // shell run in src/b after the good bundle exists
};

TEST_F(ViewerUpdate, RefusedArchivesKeepTheOldViewer) {
  installOld();
  const Bad cases[] = {
      {"corrupt bzip2", "head -c 70000 /dev/urandom > ../a.tar.bz2"},
      {"truncated",
       "tar -cjf ../full.tar.bz2 kalmiranrt.app && head -c 100 ../full.tar.bz2 > ../a.tar.bz2"},
      {"no viewer executable",
       "rm kalmiranrt.app/Contents/MacOS/kalmiranrt && tar -cjf ../a.tar.bz2 kalmiranrt.app"},
      {"viewer not executable", "chmod 644 kalmiranrt.app/Contents/MacOS/kalmiranrt && tar -cjf "
                                "../a.tar.bz2 kalmiranrt.app"},
      {"absolute symlink", "ln -s /etc kalmiranrt.app/etc && tar -cjf ../a.tar.bz2 kalmiranrt.app"},
      {"escaping symlink",
       "ln -s ../../.. kalmiranrt.app/up && tar -cjf ../a.tar.bz2 kalmiranrt.app"},
      {"symlink chain", "ln -s . kalmiranrt.app/x && ln -s x/.. kalmiranrt.app/y && "
                        "ln -s y/.. kalmiranrt.app/z && tar -cjf ../a.tar.bz2 kalmiranrt.app"},
      {"device node", "mkfifo kalmiranrt.app/fifo && tar -cjf ../a.tar.bz2 kalmiranrt.app"},
  };
  for (const Bad &c : cases) {
    SCOPED_TRACE(c.name);
    makeArchive("new");
    shell(QDir(src).filePath("b"), QString::fromLatin1(c.build));
    QString error;
    EXPECT_FALSE(installStaged(readAll(QDir(src).filePath("a.tar.bz2")), cache, "9.9.9", &error));
    EXPECT_FALSE(error.isEmpty());
    expectOldKept();
  }
  // The next good archive still updates.
  QString error;
  EXPECT_TRUE(installStaged(makeArchive("new"), cache, "1.0.3", &error)) << error.toStdString();
}

// Members that aim outside the cache. tar unpacks before the listing is
// judged, so what keeps them in is tar's defaults (no -P): nothing may appear
// outside, and a file outside keeps its one name and its bytes. $O is a
// folder beside the cache, $V a file there; the staging root lies three
// levels below the folder that holds both.
TEST_F(ViewerUpdate, HostileMembersLeaveNothingOutsideTheCache) {
  installOld();
  const QString outside = work.filePath("outside");
  const QString victim = work.filePath("victim");
  QDir().mkpath(outside);
  shell(work.path(), "printf victim > victim && chmod 666 victim");
  const Bad cases[] = {
      {"absolute path", "printf x > abs && tar -cf ../a.tar kalmiranrt.app && "
                        "tar -rPf ../a.tar --transform \"s,^abs\\$,$O/abs,\" abs"},
      {"dot-dot path", "printf x > dd && tar -cf ../a.tar kalmiranrt.app && "
                       "tar -rPf ../a.tar --transform 's,^dd$,../../../outside/dd,' dd"},
      {"file written through a symlink out",
       "ln -s \"$O\" kalmiranrt.app/l && printf x > t && tar -cf ../a.tar kalmiranrt.app && "
       "tar -rf ../a.tar --transform 's,^t$,kalmiranrt.app/l/through,' t"},
      {"file written through a relative symlink out",
       "ln -s ../../../../outside kalmiranrt.app/r && printf x > t && "
       "tar -cf ../a.tar kalmiranrt.app && "
       "tar -rf ../a.tar --transform 's,^t$,kalmiranrt.app/r/through,' t"},
      {"hard link placed outside",
       "ln kalmiranrt.app/Contents/MacOS/kalmiranrt hl && "
       "tar -cPf ../a.tar --transform \"s,^hl\\$,$O/hl,\" kalmiranrt.app hl"},
      {"hard link to a file outside",
       "printf v > v && ln v kalmiranrt.app/hv && "
       "tar -cPf ../a.tar --transform \"s,^v\\$,$V,RS\" v kalmiranrt.app"},
  };
  for (const Bad &c : cases) {
    SCOPED_TRACE(c.name);
    QDir(outside).removeRecursively();
    QDir().mkpath(outside);
    makeArchive("new");
    shell(QDir(src).filePath("b"), QStringLiteral("O='%1' V='%2' && %3 && bzip2 -c ../a.tar > "
                                                  "../a.tar.bz2 && rm -f ../a.tar")
                                       .arg(outside, victim, QString::fromLatin1(c.build)));
    QString error;
    EXPECT_FALSE(installStaged(readAll(QDir(src).filePath("a.tar.bz2")), cache, "9.9.9", &error));
    EXPECT_FALSE(error.isEmpty());
    expectOldKept();
    EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                      QDir::NoDotAndDotDot),
              QStringList());
    EXPECT_EQ(QDir(work.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"cache", "outside", "src", "victim"}));
    struct stat st;
    ASSERT_EQ(lstat(QFile::encodeName(victim).constData(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(readAll(victim), "victim");
  }
}

// Setuid, setgid and sticky bits never survive, and the files belong to the
// user who unpacks, whatever the archive says; as root and as an ordinary user.
namespace {
int unpackSpecialModes(const QString &workDir) {
  const QString cache = workDir + "/cache", src = workDir + "/src";
  int wrong = 0;
  auto fail = [&wrong](const char *what) {
    std::fprintf(stderr, "wrong: %s\n", what);
    ++wrong;
  };
  QProcess p;
  p.setWorkingDirectory(src);
  p.start("/bin/sh",
          {"-ec",
           "rm -rf b && mkdir -p b/kalmiranrt.app/Contents/MacOS b/kalmiranrt.app/shared && "
           "cd b && printf '#!/bin/sh\\n' > kalmiranrt.app/Contents/MacOS/kalmiranrt && "
           "cp kalmiranrt.app/Contents/MacOS/kalmiranrt kalmiranrt.app/Contents/MacOS/helper && "
           "chmod 755 kalmiranrt.app/Contents/MacOS/kalmiranrt && "
           "chmod 4755 kalmiranrt.app/Contents/MacOS/helper && "
           "chmod 2755 kalmiranrt.app/Contents/MacOS && chmod 1777 kalmiranrt.app/shared && "
           "tar --owner=4321 --group=4321 -cjf ../a.tar.bz2 kalmiranrt.app"});
  if (!p.waitForFinished(60000) || p.exitCode() != 0) {
    fail("archive not built");
    return wrong;
  }
  const mode_t mask = umask(022);
  QString error;
  const bool installed = installStaged(readAll(src + "/a.tar.bz2"), cache, "2", &error);
  umask(mask);
  if (!installed) {
    std::fprintf(stderr, "%s\n", qPrintable(error));
    fail("not installed");
    return wrong;
  }
  const struct {
    const char *path;
    mode_t mode;
  } expected[] = {{"kalmiranrt.app/Contents/MacOS/helper", 0755},
                  {"kalmiranrt.app/Contents/MacOS/kalmiranrt", 0755},
                  {"kalmiranrt.app/Contents/MacOS", 0755},
                  {"kalmiranrt.app/shared", 0755}};
  for (const auto &e : expected) {
    struct stat st;
    if (lstat(QFile::encodeName(cache + "/" + e.path).constData(), &st) != 0) {
      fail(e.path);
      continue;
    }
    if ((st.st_mode & 07777) != e.mode) {
      std::fprintf(stderr, "%s: mode %o\n", e.path, unsigned(st.st_mode & 07777));
      fail("mode");
    }
    if (st.st_uid != geteuid() || st.st_gid != getegid()) {
      std::fprintf(stderr, "%s: owner %u:%u\n", e.path, unsigned(st.st_uid), unsigned(st.st_gid));
      fail("owner");
    }
  }
  return wrong;
}
} // namespace

// Runs `pass` on a work folder (with cache and src) of nobody's, in a child
// that has become nobody; its exit code is the number of things wrong.
void expectAsNobody(const std::function<int(const QString &work)> &pass) {
  QTemporaryDir other;
  ASSERT_TRUE(other.isValid());
  const uid_t nobody = 65534;
  shell(other.path(), "mkdir cache src && chmod 700 cache && chown -R 65534:65534 .");
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
      _exit(100);
    _exit(pass(other.path()));
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see stderr (100: setuid failed)";
}

TEST_F(ViewerUpdate, NoSpecialModeBitsAndNoOwnersFromTheArchive) {
  EXPECT_EQ(unpackSpecialModes(work.path()), 0) << "see stderr";
  if (geteuid() != 0)
    GTEST_SKIP() << "the ordinary-user run needs root to hand the folder over";
  expectAsNobody(unpackSpecialModes);
}

// Archives whose folders are read-only, as an ordinary user (root may remove
// them anyway): every replaced viewer and every staging folder goes, also
// the leftovers of a run that died, so the cache holds only what is live.
namespace {
int readOnlyFolderUpdates(const QString &workDir) {
  const QString cache = workDir + "/cache", src = workDir + "/src";
  int wrong = 0;
  for (int i = 1; i <= 3; ++i) {
    QProcess p;
    p.setWorkingDirectory(src);
    p.start("/bin/sh",
            {"-ec", QStringLiteral("rm -rf b && mkdir -p b/kalmiranrt.app/Contents/MacOS "
                                   "b/kalmiranrt.app/Contents/Resources/sub && cd b && "
                                   "printf '#!/bin/sh\\n' > "
                                   "kalmiranrt.app/Contents/MacOS/kalmiranrt && "
                                   "chmod 755 kalmiranrt.app/Contents/MacOS/kalmiranrt && "
                                   "echo %1 > kalmiranrt.app/Contents/Resources/sub/v && "
                                   "chmod 555 kalmiranrt.app/Contents/Resources/sub "
                                   "kalmiranrt.app/Contents/Resources && "
                                   "tar -cjf ../a.tar.bz2 kalmiranrt.app && "
                                   "chmod -R u+w kalmiranrt.app")
                        .arg(i)});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
      std::fprintf(stderr, "archive %d not built: %s\n", i, p.readAllStandardError().constData());
      return 1;
    }
    if (i == 2) {
      // What a loader killed during its update leaves: a staging folder
      // holding a read-only tree.
      const QString dead = cache + "/.staging-dead/root/kalmiranrt.app/Contents/Resources";
      QDir().mkpath(dead);
      ::chmod(QFile::encodeName(dead).constData(), 0555);
      cache_state::removeStaleStaging(cache);
    }
    QString error;
    if (!kit::unpackAndInstall(readAll(src + "/a.tar.bz2"), cache, QByteArray::number(i), &error)) {
      std::fprintf(stderr, "update %d: %s\n", i, qPrintable(error));
      ++wrong;
    }
  }
  const QStringList left =
      QDir(cache).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  if (left != QStringList({"installrecord.txt", "kalmiranrt.app", "updateversion.txt"})) {
    std::fprintf(stderr, "left in the cache: %s\n", qPrintable(left.join(' ')));
    ++wrong;
  }
  if (readAll(cache + "/kalmiranrt.app/Contents/Resources/sub/v") != "3\n") {
    std::fprintf(stderr, "not the last viewer\n");
    ++wrong;
  }
  return wrong;
}
} // namespace

TEST_F(ViewerUpdate, ReadOnlyFoldersLeaveNoOldTreeBehind) {
  if (geteuid() != 0)
    EXPECT_EQ(readOnlyFolderUpdates(work.path()), 0) << "see stderr";
  else
    expectAsNobody(readOnlyFolderUpdates);
}

// A member announcing more than the byte bound stops the unpack before its
// data is written (a sparse member: the archive is tiny, the size real).
TEST_F(ViewerUpdate, MemberBeyondTheByteBoundStopsTheUnpack) {
  installOld();
  makeArchive("new");
  shell(QDir(src).filePath("b"),
        QStringLiteral("truncate -s %1 kalmiranrt.app/big && tar -cjSf ../a.tar.bz2 kalmiranrt.app")
            .arg(unpack::kMaxUnpackedBytes + 1));
  QString error;
  EXPECT_FALSE(installStaged(readAll(QDir(src).filePath("a.tar.bz2")), cache, "2", &error));
  EXPECT_EQ(error, QStringLiteral("Archiv entpackt mehr als 4096 MiB"));
  expectOldKept();
  EXPECT_EQ(QDir(cache).entryList({".staging-*"}, QDir::AllEntries | QDir::Hidden), QStringList());
  // Just under the bound the same archive passes the byte rule.
  shell(QDir(src).filePath("b"),
        QStringLiteral("truncate -s %1 kalmiranrt.app/big && tar -cjSf ../a.tar.bz2 kalmiranrt.app")
            .arg(unpack::kMaxUnpackedBytes - 100000));
  const qint64 free = [&] {
    struct statvfs st;
    return statvfs(QFile::encodeName(cache).constData(), &st) == 0
               ? qint64(st.f_bavail) * qint64(st.f_frsize)
               : 0;
  }();
  if (free < unpack::kMaxUnpackedBytes + unpack::kMinFreeCacheBytes)
    GTEST_SKIP() << "no room here for a member just under the bound";
  EXPECT_TRUE(installStaged(readAll(QDir(src).filePath("a.tar.bz2")), cache, "2", &error))
      << error.toStdString();
}

// A signed archive is stored whole before it is checked. One announced past
// the byte bound is refused before a byte of it is stored, also of what came
// before the announcement; one that fits, or comes without a size, is stored
// whole. (Past the room, on a small file system: the update tests' bounds.)
TEST_F(ViewerUpdate, StagedCopyIsRefusedBeforeItsFirstByteWhenAnnouncedPastItsBounds) {
  const QByteArray archive = makeArchive("new", "head -c 600000 /dev/urandom > kalmiranrt.app/d");
  const struct {
    const char *name;
    qint64 announced;
    QString why; // empty: stored
  } cases[] = {
      {"past the byte bound", unpack::kMaxUnpackedBytes + 1,
       QStringLiteral("Archiv hat mehr als 4096 MiB")},
      {"fits", archive.size(), QString()},
      {"no size", 0, QString()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unpack::StagedUnpack unpack(cache);
    QString error;
    ASSERT_TRUE(unpack.start(true, &error)) << error.toStdString();
    // The file server's first packet comes before its total is heard.
    const qint64 first = 29998;
    ASSERT_TRUE(unpack.write(archive.constData(), first));
    EXPECT_EQ(unpack.announce(c.announced), c.why.isEmpty());
    const bool rest = unpack.write(archive.constData() + first, archive.size() - first);
    EXPECT_EQ(rest, c.why.isEmpty());
    EXPECT_TRUE(unpack.closeArchive(&error)) << error.toStdString();
    if (c.why.isEmpty()) {
      EXPECT_EQ(readAll(unpack.archivePath()), archive);
      EXPECT_TRUE(unpack.finishUnpack(&error)) << error.toStdString();
      continue;
    }
    EXPECT_EQ(unpack.failure(), unpack::StagedUnpack::Failure::Bound);
    EXPECT_EQ(QFileInfo(unpack.archivePath()).size(), 0);
    EXPECT_FALSE(unpack.finishUnpack(&error));
    EXPECT_EQ(error, c.why);
  }
}

// The stream tar unpacks as it arrives comes in pieces of any size (a byte,
// a TLS record, a file-server packet, more than a batch at once, a mix):
// every byte reaches tar once and in order.
TEST_F(ViewerUpdate, StreamedArchiveInAnyPieceSizeUnpacksWhole) {
  installOld();
  // Random bytes stay as large packed: the stream spans several batches.
  const QByteArray archive =
      makeArchive("new", "head -c 900000 /dev/urandom > kalmiranrt.app/Contents/data");
  ASSERT_GT(archive.size(), 800000);
  const QByteArray data = readAll(QDir(src).filePath("b/kalmiranrt.app/Contents/data"));
  const struct {
    const char *name;
    QList<int> pieces; // taken in turn until the archive is through
  } cases[] = {{"bytes", {1}},       {"tls records", {4096}},     {"packets", {29996}},
               {"whole", {1 << 30}}, {"above a batch", {300000}}, {"mixed", {7, 270000, 4096, 1}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    unpack::StagedUnpack unpack(cache);
    QString error;
    ASSERT_TRUE(unpack.start(false, &error)) << error.toStdString();
    for (qint64 at = 0, turn = 0; at < archive.size(); ++turn) {
      const qint64 n = qMin<qint64>(c.pieces[int(turn % c.pieces.size())], archive.size() - at);
      ASSERT_TRUE(unpack.write(archive.constData() + at, n));
      at += n;
    }
    EXPECT_EQ(unpack.size(), archive.size());
    ASSERT_TRUE(unpack.finishUnpack(&error)) << error.toStdString();
    durable::Commit commit;
    commit.version = "2";
    ASSERT_TRUE(durable::commitViewer(unpack.root(), cache, commit, &error)) << error.toStdString();
    EXPECT_EQ(readAll(QDir(cache).filePath("kalmiranrt.app/Contents/data")), data);
    EXPECT_TRUE(readAll(QDir(cache).filePath(cache_files::kViewerExecutable)).contains("new"));
  }
}

// A staged archive reaches tar only in finishUnpack, which takes as long as
// the unpack: it reports the share of the staged copy fed so far, rising to
// the whole. A streamed archive is fed as it arrives and reports nothing.
TEST_F(ViewerUpdate, StagedUnpackReportsTheShareFed) {
  const QByteArray archive =
      makeArchive("new", "head -c 3500000 /dev/urandom > kalmiranrt.app/Contents/data");
  ASSERT_GT(archive.size(), 3 << 20);
  for (const bool staged : {true, false}) {
    SCOPED_TRACE(staged ? "staged" : "streamed");
    unpack::StagedUnpack unpack(cache);
    QList<qint64> fed;
    unpack.feedProgress = [&](qint64 done, qint64 total) {
      EXPECT_EQ(total, archive.size());
      fed << done;
    };
    QString error;
    ASSERT_TRUE(unpack.start(staged, &error)) << error.toStdString();
    ASSERT_TRUE(unpack.write(archive.constData(), archive.size()));
    ASSERT_TRUE(unpack.closeArchive(&error)) << error.toStdString();
    EXPECT_TRUE(fed.isEmpty()); // nothing before the unpack
    ASSERT_TRUE(unpack.finishUnpack(&error)) << error.toStdString();
    if (!staged) {
      EXPECT_TRUE(fed.isEmpty());
      continue;
    }
    ASSERT_GE(fed.size(), 3);
    EXPECT_GT(fed.first(), 0);
    EXPECT_LT(fed.first(), archive.size() / 2);
    for (int i = 1; i < fed.size(); ++i)
      EXPECT_GT(fed[i], fed[i - 1]);
    EXPECT_EQ(fed.last(), archive.size());
  }
}

// The decompressor runs beside tar, not under it: its own failure counts
// even when what it passed on was a whole tar archive.
TEST_F(ViewerUpdate, FailingDecompressorRefusesTheArchive) {
  installOld();
  const QByteArray archive = makeArchive("new");
  const QString bin = work.filePath("bin");
  QDir().mkpath(bin);
  for (const char *name : {"lbzip2", "bzip2"})
    shell(bin,
          QStringLiteral("printf '#!/bin/sh\\n/bin/bzip2 -d\\necho cut >&2\\nexit 1\\n' > %1 && "
                         "chmod 755 %1")
              .arg(QLatin1String(name)));
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", QFile::encodeName(bin) + ':' + path);
  QString error;
  const bool installed = installStaged(archive, cache, "2", &error);
  qputenv("PATH", path);
  EXPECT_FALSE(installed);
  EXPECT_TRUE(error.startsWith("tar fehlgeschlagen (1)")) << error.toStdString();
  EXPECT_TRUE(error.contains("cut")) << error.toStdString();
  expectOldKept();
}

TEST_F(ViewerUpdate, EmptyDataIsRefused) {
  installOld();
  QString error;
  EXPECT_FALSE(installStaged(QByteArray(), cache, "2", &error));
  expectOldKept();
}

// Staging of another run may be a running update's: only the holder of the
// update lock removes it (the start does, see the update tests), never an
// unpack on its own.
TEST_F(ViewerUpdate, StagingOfAnotherRunIsLeftToTheLockHolder) {
  installOld();
  QDir(cache).mkpath(".staging-dead/root/kalmiranrt.app");
  QString error;
  ASSERT_TRUE(installStaged(makeArchive("new"), cache, "3", &error));
  EXPECT_TRUE(QFileInfo::exists(QDir(cache).filePath(".staging-dead/root/kalmiranrt.app")));
}

} // namespace

namespace {

// The old viewer still in use when the new one takes its place (a viewer
// started after the check before the swap): a process maps its executable.
TEST_F(ViewerUpdate, ReplacedBundleAViewerStillUsesStaysUntilItEnds) {
  installOld();
  const QByteArray exe = QFile::encodeName(QDir(cache).filePath(cache_files::kViewerExecutable));
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t user = ::fork();
  ASSERT_GE(user, 0);
  if (user == 0) {
    const int fd = ::open(exe.constData(), O_RDONLY);
    if (fd < 0 || ::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED ||
        ::write(ready[1], "x", 1) != 1)
      ::_exit(1);
    for (;;)
      ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  QString error;
  const bool installed = installStaged(makeArchive("new"), cache, "1.0.2", &error);
  const QStringList left = QDir(cache).entryList({".staging-*"}, QDir::Dirs | QDir::Hidden);
  ::kill(user, SIGKILL);
  ::waitpid(user, nullptr, 0);
  ASSERT_TRUE(installed) << error.toStdString();
  ASSERT_EQ(left.size(), 1);
  EXPECT_TRUE(QFileInfo::exists(
      QDir(cache).filePath(left.first() + "/root/" + cache_files::kViewerExecutable)));
  cache_state::removeStaleStaging(cache);
  EXPECT_FALSE(cache_state::hasStaleStaging(cache));
}

} // namespace
