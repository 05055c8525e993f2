// The stages of the unpack run unable to make device nodes: tar makes a
// member before its listing line can be refused, and as root it would make
// a working device in the cache.
#include "loader/unpack_stage.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs tar through the unpack's own start on `archive` into `into`, to its
// end; its error output comes back.
int untar(const QString &archive, const QString &into, QByteArray *errors) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0)
    return -1;
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = unpack::spawnStage(
      {"tar", "-x", "-f", QFile::encodeName(archive), "-C", QFile::encodeName(into)}, null, null,
      err[1]);
  ::close(err[1]);
  ::close(null);
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;)
    errors->append(buf, int(n));
  ::close(err[0]);
  int status = -1;
  if (pid > 0)
    ::waitpid(pid, &status, 0);
  return pid > 0 ? status : -1;
}

} // namespace

TEST(UnpackStage, TarMakesNoDeviceNodeEvenAsRoot) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can make the device nodes of the archive";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString src = dir.filePath("src"), out = dir.filePath("out");
  ASSERT_TRUE(QDir().mkpath(src + "/b") && QDir().mkpath(out));
  const QByteArray b = QFile::encodeName(src + "/b");
  ASSERT_EQ(::mknod((b + "/mem").constData(), S_IFCHR | 0666, makedev(1, 1)), 0);
  ASSERT_EQ(::mknod((b + "/loop").constData(), S_IFBLK | 0600, makedev(7, 0)), 0);
  QFile after(src + "/b/after");
  ASSERT_TRUE(after.open(QIODevice::WriteOnly) && after.write("still unpacked") > 0);
  after.close();
  QProcess pack;
  pack.setWorkingDirectory(src);
  pack.start("tar", {"-cf", "../d.tar", "b/mem", "b/loop", "b/after"});
  ASSERT_TRUE(pack.waitForFinished(30000) && pack.exitCode() == 0);

  QByteArray errors;
  const int status = untar(dir.filePath("d.tar"), out, &errors);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_NE(WEXITSTATUS(status), 0) << errors.constData();
  for (const char *name : {"mem", "loop"}) {
    struct stat st;
    EXPECT_NE(::lstat(QFile::encodeName(out + "/b/" + name).constData(), &st), 0) << name;
    EXPECT_TRUE(errors.contains(QByteArray("b/") + name +
                                ": Cannot mknod: Operation not "
                                "permitted"))
        << errors.constData();
  }
  // tar itself ran: the regular member behind them is there.
  QFile f(out + "/b/after");
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), "still unpacked");
}

TEST(UnpackStage, OutputAndErrorsReachTheGivenDescriptors) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t pid = unpack::spawnStage({"sh", "-c", "echo out; echo err >&2"}, p[0], p[1], p[1]);
  ASSERT_GT(pid, 0);
  ::close(p[1]);
  QByteArray got;
  char buf[256];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
    got.append(buf, int(n));
  ::close(p[0]);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(got, "out\nerr\n");
  EXPECT_EQ(unpack::spawnStage({"no-such-program-here"}, 0, 1, 2), -1);
}
