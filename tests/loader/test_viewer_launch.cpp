/*
 * Runs start_viewer against a fake viewer executable placed in a temporary cache directory and
 * checks what the started process received. The fixture makes that cache the working directory and
 * passes a record path through the environment; the fake viewer writes its arguments, directory,
 * environment, descriptors and signal state there as JSON. Tests that launch successfully then
 * poll for this record, because the viewer runs as a separate process. The failure tests instead
 * check the return value and the message boxes, whose answers are registered before the call that
 * raises them.
 */
#include "loader/viewer_launch.h"

#include "core/loader_globals.h"
#include "loader/cache_dir.h"
#include "loader/options.h"
#include "tests/kit/child_process.h"
#include "tests/kit/cwd_scope.h"
#include "tests/kit/file_text.h"
#include "tests/kit/modal_answerer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kit::readFile;

// --- start_viewer -----------------------------------------------------------

class StartViewer : public ::testing::Test {
protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so no test runs outside the temporary cache.
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir().mkpath(dir.filePath("cache/kalmiranrt.app/Contents/MacOS")));
    ASSERT_TRUE(QDir::setCurrent(dir.filePath("cache")));
    record = dir.filePath("record.json");
    // Must be set before start_viewer runs, since the viewer learns the path only from its
    // inherited environment.
    qputenv("FAKE_VIEWER_RECORD", QFile::encodeName(record));
  }
  void TearDown() override { qunsetenv("FAKE_VIEWER_RECORD"); }
  void install(mode_t mode) {
    ASSERT_TRUE(
        QFile::copy(kit::buildDir() + "/tests/peers/fake_viewer", cache_files::kViewerExecutable));
    // chmod sets the exact mode regardless of the umask and of the permissions QFile::copy carried
    // over.
    ASSERT_EQ(::chmod(cache_files::kViewerExecutable, mode), 0);
  }
  QJsonObject waitRecord() {
    // Polls every 20 ms for at most 10 seconds. Content that does not parse as JSON yields an
    // empty object, so a viewer that never reports shows up as failed comparisons and not as a
    // hang.
    QDeadlineTimer deadline(10000);
    while (!QFile::exists(record) && !deadline.hasExpired())
      QThread::msleep(20);
    return QJsonDocument::fromJson(readFile(record)).object();
  }
  // Declared before dir, so it is constructed before SetUp changes the directory and destroyed
  // after the temporary tree is removed.
  kit::CwdScope cwd;
  QTemporaryDir dir;
  QString record;
};

TEST_F(StartViewer, LaunchesFromCacheWithModeAndArguments) {
  install(0700);
  viewer_knows_loaderinfo = true;
  // The second argument has a space and an umlaut: it must arrive as one element, unsplit and
  // correctly encoded.
  QStringList a{"-norisport", "Müller Anna"};
  EXPECT_EQ(start_viewer(a), 0);
  const QJsonObject rec = waitRecord();
  // The canonical path is compared because the temporary directory may be reached through a
  // symbolic link.
  EXPECT_EQ(rec["cwd"].toString(), QFileInfo(dir.filePath("cache")).canonicalFilePath());
  EXPECT_EQ(rec["args"].toVariant().toStringList(),
            (QStringList{"-norisport", "Müller Anna", "-tolvarloaderinfo", "5.2.124422"}));
  struct stat st;
  ASSERT_EQ(::stat(cache_files::kViewerExecutable, &st), 0);
  // Installed as 0700, so 0755 here shows that the launch itself adjusts the mode.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(QFile::exists(cache_files::kViewerArchive));
}

TEST_F(StartViewer, OfflineAddsOption) {
  install(0755);
  start_offline = true;
  kit::ModalAnswerer answer;
  answer.expect("Kein Netz - starte offline", "OK");
  QStringList a{"-x"};
  EXPECT_EQ(start_viewer(a), 0);
  EXPECT_TRUE(answer.allAnswered());
  EXPECT_EQ(answer.seen().value(0).title, QStringLiteral("Tolvar Loader"));
  EXPECT_EQ(waitRecord()["args"].toVariant().toStringList(), (QStringList{"-x", "-offline"}));
}

TEST_F(StartViewer, MissingViewer) {
  kit::ModalAnswerer answer;
  answer.expect("Anwendung 'kalmiranrt.tar.bz2' konnte nicht geladen werden", "OK");
  QStringList a;
  // A viewer that is absent gives -1, whereas a launch refused with a box gives 0, as
  // expectLaunchRefused checks.
  EXPECT_EQ(start_viewer(a), -1);
  EXPECT_TRUE(answer.allAnswered());
}

// The viewer gets this process's environment, signal mask and the
// descriptors not marked close-on-exec, a session of its own and SIGPIPE
// ignored, as programs started by the loader always had; the loader's own
// SIGPIPE stays as it was.
TEST_F(StartViewer, StartsInItsOwnSessionWithTheLoadersEnvironment) {
  install(0755);
  qputenv("TOLVAR_START_PROBE", "Wert mit Leerzeichen und ü");
  const int inherited = ::open("/dev/null", O_RDONLY);
  const int closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // An ignored signal stays ignored across exec. Starting from SIG_DFL ensures that the ignored
  // SIGPIPE seen in the viewer comes from the launch and not from the test's caller.
  struct sigaction dfl = {};
  struct sigaction old = {};
  struct sigaction after = {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  sigset_t usr2, mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &mask);
  QStringList a;
  // Taken after the probe variable is set and before the launch, so it holds exactly what the
  // viewer should inherit.
  const QStringList env = QProcess::systemEnvironment();
  EXPECT_EQ(start_viewer(a), 0);
  // The mask is restored first; the sigaction call after it puts the old SIGPIPE handling back and
  // at the same time reads into after what start_viewer left behind.
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGPIPE, &old, &after);
  qunsetenv("TOLVAR_START_PROBE");
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  const QJsonObject rec = waitRecord();
  ::close(inherited);
  ::close(closed);
  // Asserted only after descriptors, signals and environment are cleaned up, because a fatal
  // failure returns at once.
  ASSERT_FALSE(rec.isEmpty());
  QStringList seen = rec["env"].toVariant().toStringList(), expected = env;
  seen.sort();
  expected.sort();
  EXPECT_EQ(seen, expected);
  const QVariantList fds = rec["fds"].toArray().toVariantList();
  for (int fd : {0, 1, 2, inherited})
    EXPECT_TRUE(fds.contains(fd)) << fd;
  EXPECT_FALSE(fds.contains(closed));
  EXPECT_NE(rec["sid"].toInt(), int(::getsid(0)));
  EXPECT_TRUE(rec["sigpipeIgnored"].toBool());
  // An exact match: a signal already blocked before the test would also appear here.
  EXPECT_EQ(rec["blocked"].toArray(), QJsonArray{SIGUSR2});
  EXPECT_EQ(rec["cwd"].toString(), QFileInfo(dir.filePath("cache")).canonicalFilePath());
}

// start_viewer refuses the launch: the offline start first says so, then the
// refusal box.
void expectLaunchRefused(bool offline) {
  start_offline = offline;
  kit::ModalAnswerer answer;
  if (offline)
    answer.expect("Kein Netz - starte offline", "OK");
  // Offline expects two boxes, online just this one, with a different text.
  answer.expect(offline ? "Start ohne Netzwerkverbindung ist nicht möglich."
                        : "Anwendung konnte nicht gestartet werden",
                "OK");
  QStringList a;
  EXPECT_EQ(start_viewer(a), 0);
  EXPECT_TRUE(answer.allAnswered()) << answer.failures().join("\n").toStdString();
}

// A viewer file the system cannot execute is reported as not started.
TEST_F(StartViewer, ViewerThatCannotBeExecutedIsReported) {
  struct Case {
    const char *what;
    QByteArray bytes;
  };
  // execve rejects the first and last with ENOEXEC and the script with ENOENT. The execvp family
  // would hand an ENOEXEC file to the shell instead, where an empty file even succeeds.
  const Case cases[] = {{"no program format", "kein Programm\n"},
                        {"missing interpreter", "#!/nonexistent/interpreter\n"},
                        {"empty file", ""}};
  for (const Case &c : cases)
    for (bool offline : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (offline ? ", offline" : ""));
      QFile f{QLatin1String(cache_files::kViewerExecutable)};
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(c.bytes);
      // Closing flushes the bytes and matters for the launch: Linux refuses to execute a file
      // still open for writing.
      f.close();
      expectLaunchRefused(offline);
    }
  // The last pass leaves this global true, and it outlives the test.
  start_offline = false;
}

// A bundle directory that others can write could hold someone else's program.
TEST_F(StartViewer, RefusesViewerOthersCanReplace) {
  install(0755);
  // The viewer file keeps mode 0755; write permission on its directory alone is enough to swap the
  // file.
  ASSERT_EQ(::chmod("kalmiranrt.app/Contents/MacOS", 0777), 0);
  for (bool offline : {false, true}) {
    expectLaunchRefused(offline);
  }
  // The installed viewer is runnable and would write this record, so its absence backs up the
  // refusal boxes.
  EXPECT_FALSE(QFile::exists(record));
}

} // namespace
