/*
 * Tests how the loader chooses, creates and enters its cache directory, and which paths count as
 * private to the user. The cache tests set cfg::cachedir, call setup_cache_dir() and read the
 * outcome from the same variable and from the current directory, both of which are state of the
 * whole process. Message boxes are answered by a ModalAnswerer prepared before the call, and log
 * lines are caught by a Logged. The path_is_private() tests need none of this, only directories
 * and links with chosen modes.
 */
#include "core/config_record.h"
#include "core/gui/tolvar_core_box.h"
#include "core/private_path.h"
#include "loader/cache_dir.h"
#include "loader/options.h"
#include "tests/kit/child_process.h"
#include "tests/kit/modal_answerer.h"
#include "tests/kit/scratch_home.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the code under test logs, while a Logged lives.
QStringList *g_logged = nullptr;
// The handler installed before; collect() passes each message on to it, so the usual log output is
// kept.
QtMessageHandler g_next = nullptr;
void collect(QtMsgType type, const QMessageLogContext &context, const QString &text) {
  *g_logged << text.trimmed();
  g_next(type, context, text);
}
// Only one may live at a time, since the lines are reached through the single global g_logged.
struct Logged {
  Logged() {
    g_logged = &lines;
    g_next = qInstallMessageHandler(collect);
  }
  ~Logged() { qInstallMessageHandler(g_next); }
  QStringList lines;
};

// "uid (name)" as the log names an owner.
QString ownerText(uid_t uid) {
  // Null for a uid without a passwd entry; the number then stands alone.
  const passwd *pw = ::getpwuid(uid);
  return pw ? QStringLiteral("%1 (%2)").arg(uid).arg(QString::fromLocal8Bit(pw->pw_name))
            : QString::number(uid);
}

// The mask 07777 keeps the set-id and sticky bits beside the permissions. A failed stat gives 0,
// which equals none of the modes expected below.
mode_t modeOf(const QString &path) {
  struct stat st;
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every test has its own default place (TOLVAR_CACHEDIR), so nothing lands in
// the machine's /var/tmp; the current directory is put back afterwards.
class CacheDir : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // Canonical because here() is: with a symlink in the temporary path, the comparisons would
    // fail although the directory is right.
    root = QFileInfo(dir.path()).canonicalFilePath();
    fallback = root + "/fallback";
    qputenv("TOLVAR_CACHEDIR", QFile::encodeName(fallback));
  }
  void TearDown() override {
    qunsetenv("TOLVAR_CACHEDIR");
    // Leaves the cache directory before the fixture's QTemporaryDir, destroyed after TearDown,
    // removes the tree.
    QDir::setCurrent(savedCwd);
  }
  QString here() const { return QDir::current().canonicalPath(); }

  // Read when the fixture is constructed, before a test can change the directory.
  QString savedCwd = QDir::currentPath();
  QTemporaryDir dir;
  QString root, fallback;
};

// A path that already ends in "/cache" stays, and "/base" gets "/cache" added. The last two cases
// fix the edges: "/mycache" leads to "/cache" beside it, not to "/mycache/cache", while "/Cache"
// with a capital is an ordinary base and gets a "cache" inside.
TEST_F(CacheDir, BaseOrCacheLeadToTheSameCache) {
  struct Case {
    const char *configured;
    const char *cache;
  } cases[] = {{"/base/cache", "/base/cache"},
               {"/base", "/base/cache"},
               {"/base/cache/", "/base/cache"},
               {"/mycache", "/cache"},
               {"/Cache", "/Cache/cache"}};
  for (const Case &c : cases) {
    cfg::cachedir = root + c.configured;
    setup_cache_dir();
    EXPECT_EQ(cfg::cachedir, root + c.cache) << c.configured;
    EXPECT_EQ(here(), root + c.cache) << c.configured;
  }
  // A second set-up never nests another "cache".
  setup_cache_dir();
  EXPECT_EQ(here(), root + "/Cache/cache");
}

TEST_F(CacheDir, ExplicitModesAndUmaskKept) {
  const mode_t before = ::umask(022);
  cfg::cachedir = root + "/new/base";
  setup_cache_dir();
  // A mask can only be read by setting one: this call restores the old mask and returns the one
  // setup_cache_dir() left. It comes before the checks, so the process has its own mask again
  // whatever they find.
  const mode_t after = ::umask(before);
  EXPECT_EQ(after, mode_t(022)); // never changed, never 0
  EXPECT_EQ(modeOf(root + "/new"), 0755u);
  EXPECT_EQ(modeOf(root + "/new/base"), 0755u);
  // With mask 022 a directory asked for with 0777 becomes 0755, so 0700 here needs a mode of its
  // own.
  EXPECT_EQ(modeOf(root + "/new/base/cache"), 0700u);
}

TEST_F(CacheDir, EmptySettingTakesTolvarCachedir) {
  cfg::cachedir.clear();
  setup_cache_dir();
  EXPECT_EQ(cfg::cachedir, fallback + "/cache");
  EXPECT_EQ(here(), fallback + "/cache");
}

TEST_F(CacheDir, DefaultBaseIsPerUserBelowVarTmp) {
  // For uid 1000 this is /var/tmp/tolvar-1000. SetUp has set TOLVAR_CACHEDIR, so the function must
  // give this name regardless of the variable.
  EXPECT_EQ(default_cache_base(), QStringLiteral("/var/tmp/tolvar-%1").arg(::geteuid()));
}

// The configured place cannot be used: warning naming both, default used.
// When others could change it, the log names the entry, its owner and mode.
TEST_F(CacheDir, UnusablePlaceFallsBackWithWarning) {
  const QString blocked = root + "/blocked";
  ASSERT_TRUE(kit::ScratchHome::blockDirectory(blocked + "/cache"));
  const QString viewer = root + "/viewer/cache/" + cache_files::kViewerExecutable;
  // Builds the expected log line. The arg() with several arguments fills all places in one pass,
  // so a "%1" inside a path would not be replaced.
  const auto refused = [](const QString &cache, const char *kind, const QString &entry, uid_t owner,
                          const char *mode) {
    return QStringLiteral("Cache Verzeichnis '%1' nicht benutzbar: %2 '%3' koennen andere aendern "
                          "(Besitzer %4, Modus %5)")
        .arg(cache, kind, entry, ownerText(owner), mode);
  };
  struct Case {
    const char *what;
    const char *place;
    std::function<void()> prepare;
    QString e1;
    QString why; // empty: no such line
  } cases[] = {
      // The failed creation's text is replaced by the one of the failed entry.
      {"cannot create", "/blocked", [] {},
       QStringLiteral("Verzeichnis 'cache' in Cache Verzeichnis '%1' kann nicht benutzt werden.")
           .arg(blocked),
       QString()},
      {"others can write", "/open",
       [&] {
         // The chmod sets the exact bits; a mode given at creation would lose some to the umask.
         QDir().mkpath(root + "/open/cache");
         ::chmod(QFile::encodeName(root + "/open/cache").constData(), 0777);
       },
       QStringLiteral("Verzeichnis 'cache' in Cache Verzeichnis '%1' kann nicht benutzt werden.")
           .arg(root + "/open"),
       refused(root + "/open/cache", "Verzeichnis", root + "/open/cache", ::geteuid(), "0777")},
      {"viewer others can write", "/viewer",
       [&] {
         // writeFile() also makes the cache directory. 0757 denies writing to the group but allows
         // it to others, on the file alone, so the log must name the file ("Datei") and not its
         // directory.
         kit::ScratchHome::writeFile(viewer, "#!/bin/sh\n");
         ::chmod(QFile::encodeName(viewer).constData(), 0757);
       },
       QStringLiteral("Verzeichnis 'cache' in Cache Verzeichnis '%1' kann nicht benutzt werden.")
           .arg(root + "/viewer"),
       refused(root + "/viewer/cache", "Datei", viewer, ::geteuid(), "0757")},
      // Last: without root it cannot be prepared, and the test says so.
      {"owned by another user", "/theirs",
       [&] {
         QDir().mkpath(root + "/theirs/cache");
         // Mode 0700 lets nobody else write, which leaves the foreign owner as the only ground for
         // refusal.
         ASSERT_EQ(::chmod(QFile::encodeName(root + "/theirs/cache").constData(), 0700), 0);
         // A failed ASSERT returns from this lambda only; the loop below still runs the case.
         ASSERT_EQ(::chown(QFile::encodeName(root + "/theirs/cache").constData(), 65534, 65534), 0);
       },
       QStringLiteral("Verzeichnis 'cache' in Cache Verzeichnis '%1' kann nicht benutzt werden.")
           .arg(root + "/theirs"),
       refused(root + "/theirs/cache", "Verzeichnis", root + "/theirs/cache", 65534, "0700")},
  };
  for (const Case &c : cases) {
    if (::geteuid() != 0 && QString(c.what) == "owned by another user")
      GTEST_SKIP() << "case '" << c.what << "' needs root to give a directory away";
    c.prepare();
    cfg::cachedir = root + c.place;
    // Set back for each case, because the one before left it true and the last check must see this
    // call set it.
    cfg::cache_beim_beenden_loeschen = false;
    kit::ModalAnswerer answer;
    // Registered before the call, since a modal box holds setup_cache_dir() until it is answered.
    answer.expect(
        c.e1 +
            QStringLiteral("\nVerwende Standard Cache Verzeichnis '%1'.").arg(fallback + "/cache") +
            "\nBitte informieren Sie Ihren Administrator !",
        "&OK");
    Logged logged;
    setup_cache_dir();
    // Other log lines may appear; of this kind there must be exactly the expected one, or none.
    const QStringList why = logged.lines.filter(QStringLiteral(" nicht benutzbar: "));
    EXPECT_EQ(why, c.why.isEmpty() ? QStringList() : QStringList{c.why}) << c.what;
    EXPECT_TRUE(answer.allAnswered()) << c.what << answer.failures().join("\n").toStdString();
    // When no box appeared, value(0) yields a default entry, so the check fails instead of reading
    // past the end of the list.
    EXPECT_EQ(answer.seen().value(0).title, window_title()) << c.what;
    EXPECT_EQ(answer.seen().value(0).icon, QMessageBox::Warning) << c.what;
    EXPECT_EQ(here(), fallback + "/cache") << c.what;
    EXPECT_EQ(cfg::cachedir, fallback + "/cache") << c.what;
    EXPECT_TRUE(cfg::cache_beim_beenden_loeschen) << c.what;
  }
}

// Neither place usable: critical box, then the process ends naming the first.
TEST_F(CacheDir, BothUnusableEndsTheProcess) {
  kit::useThreadsafeDeathTests();
  const QString blocked = root + "/blocked";
  ASSERT_TRUE(kit::ScratchHome::blockDirectory(blocked + "/cache"));
  ASSERT_TRUE(kit::ScratchHome::blockDirectory(fallback + "/cache"));
  const QString e2 =
      QStringLiteral(
          "Verzeichnis 'cache' in Cache Verzeichnis '%1' kann nicht benutzt werden. Abbruch.")
          .arg(fallback);
  // The statement runs in a child process, so the answerer and the setting must be made inside it.
  // In the threadsafe style the child runs the test again from its start with a temporary
  // directory of another name, hence the open pattern before "/blocked". The box names the
  // fallback, but the text on stderr must name the configured place.
  EXPECT_DEATH(
      {
        kit::ModalAnswerer answer;
        answer.expect(e2, "&OK");
        cfg::cachedir = blocked;
        setup_cache_dir();
      },
      "Verzeichnis 'cache' in Cache Verzeichnis '[^']*/blocked' kann nicht benutzt werden.\n"
      "Bitte informieren Sie Ihren Administrator !");
}

TEST_F(CacheDir, ReenterOnlyWhenElsewhere) {
  cfg::cachedir = root + "/r";
  setup_cache_dir();
  // 0 means the process was already in the cache directory, 1 that it had to change back.
  EXPECT_EQ(reenter_cache_dir(), 0);
  QDir::setCurrent(root);
  EXPECT_EQ(reenter_cache_dir(), 1);
  EXPECT_EQ(here(), root + "/r/cache");
}

TEST(PathIsPrivate, OwnerAndWriteBits) {
  QTemporaryDir dir;
  const QString p = QFileInfo(dir.path()).canonicalFilePath();
  const QString sub = p + "/a/b";
  ASSERT_TRUE(QDir().mkpath(sub));
  ::chmod(QFile::encodeName(p + "/a").constData(), 0755);
  ::chmod(QFile::encodeName(sub).constData(), 0755);
  EXPECT_TRUE(path_is_private(sub)); // below /tmp, which is sticky
  ::chmod(QFile::encodeName(sub).constData(), 0775);
  // 0775 adds write permission for the group only, and that is enough to refuse.
  EXPECT_FALSE(path_is_private(sub));
  ::chmod(QFile::encodeName(sub).constData(), 01777);
  EXPECT_FALSE(path_is_private(sub)); // sticky is fine only above the target
  ::chmod(QFile::encodeName(sub).constData(), 0755);
  ::chmod(QFile::encodeName(p + "/a").constData(), 0777);
  EXPECT_FALSE(path_is_private(sub)); // the parent lets others move it away
  ::chmod(QFile::encodeName(p + "/a").constData(), 01777);
  EXPECT_TRUE(path_is_private(sub));
  EXPECT_FALSE(path_is_private(p + "/missing"));
}

// ".." after a link steps up from where the link leads, as in the kernel;
// a loop of links ends.
TEST(PathIsPrivate, LinksAreWalkedAsTheKernelResolvesThem) {
  QTemporaryDir dir;
  const QString p = QFileInfo(dir.path()).canonicalFilePath();
  ::chmod(QFile::encodeName(p).constData(), 0755);
  ASSERT_TRUE(QDir().mkpath(p + "/a") && QDir().mkpath(p + "/b/c") && QDir().mkpath(p + "/b/d"));
  // Set explicitly because mkpath() follows the umask: with 002 the directories would be 0775 and
  // be refused for the group's write bit.
  for (const char *d : {"/a", "/b", "/b/c", "/b/d"})
    ::chmod(QFile::encodeName(p + d).constData(), 0755);
  // The target is relative to a/, so a/link leads to b/c and a/link/../d to b/d. Shortening the
  // text alone would give a/d.
  ASSERT_EQ(::symlink("../b/c", QFile::encodeName(p + "/a/link").constData()), 0);
  EXPECT_TRUE(path_is_private(p + "/a/link/../d")); // b/d, although a/d does not exist
  // Now a/d exists and is private, so a walk that only shortened the text would wrongly return
  // true below.
  ASSERT_TRUE(QDir().mkpath(p + "/a/d"));
  ::chmod(QFile::encodeName(p + "/a/d").constData(), 0755);
  ::chmod(QFile::encodeName(p + "/b/d").constData(), 0777);
  EXPECT_FALSE(path_is_private(p + "/a/link/../d")); // still b/d, now open
  // x and y point at each other and never reach a real entry; the walk has to give up and refuse.
  ASSERT_EQ(::symlink("y", QFile::encodeName(p + "/x").constData()), 0);
  ASSERT_EQ(::symlink("x", QFile::encodeName(p + "/y").constData()), 0);
  EXPECT_FALSE(path_is_private(p + "/x"));
  // Here the link itself exists and only its target is missing, which is refused like a missing
  // path.
  ASSERT_EQ(::symlink("missing", QFile::encodeName(p + "/dangling").constData()), 0);
  EXPECT_FALSE(path_is_private(p + "/dangling"));
}

} // namespace
