// Which processes use a viewer tree: real processes that run a program of
// the tree or map one of its files, found through /proc.
#include "loader/cache_dir.h"
#include "loader/cache_state.h"
#include "loader/staging_sweep.h"
#include "loader/viewer_in_use.h"

#include "tests/kit/shell.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

// A child process that uses a file until it is ended: it runs it, or maps it
// (as another user when asked to). Ready once the constructor returns.
class User {
public:
  enum How { Runs, Maps };
  User(How how, const QString &file, uid_t as = uid_t(-1)) {
    const QByteArray path = QFile::encodeName(file);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
      return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (how == Runs) {
        char *argv[] = {const_cast<char *>(path.constData()), const_cast<char *>("600"), nullptr};
        ::execv(path.constData(), argv);
        ::_exit(127);
      }
      const int fd = ::open(path.constData(), O_RDONLY);
      if (fd < 0)
        ::_exit(126);
      if (as != uid_t(-1) &&
          (::setgroups(0, nullptr) != 0 || ::setgid(as) != 0 || ::setuid(as) != 0))
        ::_exit(125);
      if (::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED)
        ::_exit(124);
      ::close(fd);
      if (::write(ready[1], "x", 1) != 1)
        ::_exit(123);
      for (;;)
        ::pause();
    }
    ::close(ready[1]);
    // A byte once the file is mapped; the end of the pipe once exec closed it.
    char c;
    while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
  }
  ~User() { end(); }
  User(const User &) = delete;
  User &operator=(const User &) = delete;

  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
};

class ViewerInUse : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    work = QFileInfo(dir.path()).canonicalFilePath();
    // A program of the tree (a copy of sleep), a file of it and one of a
    // tree whose name only begins like it.
    kit::shell(work, "mkdir -p app/Contents/MacOS app/Contents/Resources app2 && "
                     "cp \"$(command -v sleep)\" app/Contents/MacOS/viewer && "
                     "echo plugin > app/Contents/Resources/plugin && echo other > app2/plugin && "
                     "ln -s app link");
  }
  QString at(const QString &name) const { return work + "/" + name; }

  QTemporaryDir dir;
  QString work;
};

} // namespace

TEST_F(ViewerInUse, AProgramOrAMappedFileOfTheTreeCounts) {
  struct Case {
    const char *name;
    User::How how;
    const char *file;
    const char *tree;
    bool counts;
  } cases[] = {
      {"its program runs", User::Runs, "app/Contents/MacOS/viewer", "app", true},
      {"a file of it is mapped", User::Maps, "app/Contents/Resources/plugin", "app", true},
      {"asked through a link", User::Maps, "app/Contents/Resources/plugin", "link", true},
      {"asked for a part of it", User::Runs, "app/Contents/MacOS/viewer", "app/Contents", true},
      {"another part is used", User::Runs, "app/Contents/MacOS/viewer", "app/Contents/Resources",
       false},
      {"a tree named like it", User::Maps, "app2/plugin", "app", false},
  };
  EXPECT_EQ(in_use::firstUser(at("app")), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    User user(c.how, at(c.file));
    ASSERT_GT(user.pid(), 0);
    EXPECT_EQ(in_use::firstUser(at(c.tree)), c.counts ? user.pid() : 0);
    user.end();
    EXPECT_EQ(in_use::firstUser(at(c.tree)), 0) << "an ended process uses nothing";
  }
}

// The kernel names a file that is gone with " (deleted)" behind its path: a
// viewer whose files were deleted under it still runs from that tree.
TEST_F(ViewerInUse, DeletedFilesStillCount) {
  User runs(User::Runs, at("app/Contents/MacOS/viewer"));
  User maps(User::Maps, at("app/Contents/Resources/plugin"));
  ASSERT_TRUE(QFile::remove(at("app/Contents/MacOS/viewer")));
  EXPECT_EQ(in_use::firstUser(at("app/Contents/MacOS")), runs.pid());
  runs.end();
  ASSERT_TRUE(QFile::remove(at("app/Contents/Resources/plugin")));
  EXPECT_EQ(in_use::firstUser(at("app/Contents")), maps.pid());
  // The whole tree gone: its name still counts.
  ASSERT_TRUE(QDir(at("app")).removeRecursively());
  EXPECT_EQ(in_use::firstUser(at("app")), maps.pid());
  EXPECT_EQ(in_use::firstUser(at("app2")), 0);
}

// One look answers for every tree asked, a tree it was not asked about
// counts as in use; after it, only processes started since are looked at
// (what closes the gap to a swap).
TEST_F(ViewerInUse, OneScanAnswersForSeveralTreesAndThenForLaterProcesses) {
  kit::shell(work, "mkdir free");
  User runs(User::Runs, at("app/Contents/MacOS/viewer"));
  User maps(User::Maps, at("app2/plugin"));
  const in_use::Scan scan({at("app"), at("app2"), at("free")});
  EXPECT_EQ(scan.user(at("app")), runs.pid());
  EXPECT_EQ(scan.user(at("app2")), maps.pid());
  EXPECT_EQ(scan.user(at("free")), 0);
  EXPECT_EQ(scan.user(at("app/Contents")), -1) << "not asked";
  EXPECT_EQ(scan.laterUser(at("app2")), 0) << "its user was seen";
  User later(User::Maps, at("app2/plugin"));
  EXPECT_EQ(scan.laterUser(at("app2")), later.pid());
  EXPECT_EQ(scan.laterUser(at("free")), 0);
}

// A swap moves the old tree into staging: its users go with it, and a new
// tree under the old name is free.
TEST_F(ViewerInUse, UsersMoveWithTheirTree) {
  User user(User::Runs, at("app/Contents/MacOS/viewer"));
  ASSERT_TRUE(QDir().mkpath(at(".staging-1")));
  ASSERT_TRUE(QDir().rename(at("app"), at(".staging-1/app")));
  ASSERT_TRUE(QDir().mkpath(at("app/Contents/MacOS")));
  EXPECT_EQ(in_use::firstUser(at("app")), 0);
  EXPECT_EQ(in_use::firstUser(at(".staging-1")), user.pid());
}

TEST_F(ViewerInUse, AnotherUsersProcessDoesNotCount) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "making another user's process needs root";
  User other(User::Maps, at("app/Contents/Resources/plugin"), kNobody);
  ASSERT_GT(other.pid(), 0);
  ASSERT_TRUE(QFileInfo::exists(QStringLiteral("/proc/%1/maps").arg(other.pid())));
  EXPECT_EQ(in_use::firstUser(at("app")), 0);
  User own(User::Maps, at("app/Contents/Resources/plugin"));
  EXPECT_EQ(in_use::firstUser(at("app")), own.pid());
}

// As an ordinary user, who can read only its own processes: its own still
// counts, root's does not.
TEST_F(ViewerInUse, AsAnOrdinaryUser) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the ordinary-user run needs root to hand the folder over";
  kit::shell(work, "chmod 755 . && chown -R 65534:65534 app");
  User roots(User::Maps, at("app/Contents/Resources/plugin"));
  const QString tree = at("app"), plugin = at("app/Contents/Resources/plugin");
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      ::_exit(100);
    // Dumpable again, as a process started by that user is: setuid made it
    // (and what it forks) readable by root only.
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    if (in_use::firstUser(tree) != 0)
      ::_exit(1);
    User own(User::Maps, plugin);
    const bool found = in_use::firstUser(tree) == own.pid();
    own.end();
    ::_exit(found ? 0 : 2);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "100: setuid failed, 1: root's process counted, "
                                       "2: its own process not found";
}

// A viewer that made itself non-dumpable (as one with file capabilities is)
// hides its executable link and maps from its own user; its command line,
// which names its path in the tree, still tells, and the update waits for
// it. Another such process of the user that maps a file of the tree but was
// not started from it (an agent) does not count: most unreadable processes
// are no viewers, and counting them would hold every update.
TEST_F(ViewerInUse, ANonDumpableViewerIsSeenByItsCommandLine) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the ordinary-user run needs root to hand the folder over";
  const QString cache = at("cache"), exe = cache + "/" + cache_files::kViewerExecutable;
  kit::shell(work, "chmod 755 . && mkdir -p cache/kalmiranrt.app/Contents/MacOS && "
                   "cp \"$TOLVAR_BUILD_DIR/tests/peers/fake_viewer\" cache/" +
                       QString::fromLatin1(cache_files::kViewerExecutable) +
                       " && chown -R 65534:65534 cache app");
  const QByteArray program = QFile::encodeName(exe), record = QFile::encodeName(cache + "/record");
  const QByteArray plugin = QFile::encodeName(at("app/Contents/Resources/plugin"));
  const QByteArray recordEnv = "FAKE_VIEWER_RECORD=" + record;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      ::_exit(100);
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    const pid_t viewer = ::fork();
    if (viewer == 0) {
      char *argv[] = {const_cast<char *>(program.constData()), nullptr};
      char *envp[] = {const_cast<char *>(recordEnv.constData()),
                      const_cast<char *>("FAKE_VIEWER_UNDUMPABLE=1"),
                      const_cast<char *>("FAKE_VIEWER_STAY=/nonexistent"),
                      const_cast<char *>("QT_QPA_PLATFORM=offscreen"), nullptr};
      ::execve(argv[0], argv, envp);
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && ::access(record.constData(), F_OK) != 0; ++i)
      ::usleep(10000);
    char link[64];
    errno = 0;
    const bool hidden =
        ::readlink(QByteArray("/proc/" + QByteArray::number(viewer) + "/exe").constData(), link,
                   sizeof link) < 0 &&
        errno == EACCES;
    const in_use::Scan scan({in_use::liveBundle(cache)});
    const bool seen = scan.user(0) == viewer && in_use::liveViewerRuns(scan, cache);
    ::kill(viewer, SIGKILL);
    ::waitpid(viewer, nullptr, 0);
    if (!hidden)
      ::_exit(1);
    if (!seen)
      ::_exit(2);
    int ready[2];
    if (::pipe(ready) != 0)
      ::_exit(101);
    const pid_t agent = ::fork();
    if (agent == 0) {
      ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
      const int fd = ::open(plugin.constData(), O_RDONLY);
      if (fd < 0 || ::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED ||
          ::write(ready[1], "x", 1) != 1)
        ::_exit(1);
      for (;;)
        ::pause();
    }
    char c;
    const bool mapped = ::read(ready[0], &c, 1) == 1;
    const pid_t agentCounted = in_use::firstUser(at("app"));
    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    ::_exit(!mapped ? 102 : agentCounted != 0 ? 3 : 0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "100-102: set-up failed, 1: the viewer stayed readable, 2: the non-dumpable viewer was "
         "not seen, 3: a non-dumpable process from outside counted";
}

// Old trees in staging go once nothing uses them; one still in use stays
// for a later start.
TEST_F(ViewerInUse, StagingInUseIsLeftForALaterStart) {
  const QString cache = at("cache");
  kit::shell(work, "mkdir -p cache/.staging-used cache/.staging-free/root && "
                   "mv app cache/.staging-used/root && chmod 500 cache/.staging-free/root");
  User user(User::Runs, cache + "/.staging-used/root/Contents/MacOS/viewer");
  cache_state::removeStaleStaging(cache);
  EXPECT_EQ(QDir(cache).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{".staging-used"});
  EXPECT_TRUE(cache_state::hasStaleStaging(cache));
  user.end();
  cache_state::removeStaleStaging(cache);
  EXPECT_FALSE(cache_state::hasStaleStaging(cache));
  EXPECT_EQ(QDir(cache).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList());
}
