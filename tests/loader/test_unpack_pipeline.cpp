// The decompressor and tar as one owned pipeline: every path that leaves it
// ends and reaps both children and closes every descriptor it made.
#include "loader/tree_writeback.h"
#include "loader/unpack_pipeline.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <QFileInfo>
#include <chrono>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using unpack::OwnedChild;
using unpack::UnpackPipeline;

namespace {

int openDescriptors() {
  int n = 0;
  DIR *d = ::opendir("/proc/self/fd");
  while (d && ::readdir(d))
    ++n;
  if (d)
    ::closedir(d);
  return n;
}

// No child of this process is left, running or a zombie.
bool noChildren() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

QByteArray archiveOf(const QString &dir) {
  QProcess tar;
  tar.setWorkingDirectory(dir);
  tar.start("sh", {"-c", "tar -cf - kalmiranrt.app | bzip2 -c"});
  EXPECT_TRUE(tar.waitForFinished(30000));
  return tar.readAllStandardOutput();
}

class Pipeline : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(src.isValid() && out.isValid());
    ASSERT_TRUE(QDir(src.path()).mkpath("kalmiranrt.app/Contents"));
    QFile f(src.filePath("kalmiranrt.app/Contents/data"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1 << 20, 'x'));
    f.close();
    archive = archiveOf(src.path());
    ASSERT_GT(archive.size(), 0);
  }
  QTemporaryDir src, out;
  QByteArray archive;
};

TEST_F(Pipeline, UnpacksAndReportsTheListing) {
  const int before = openDescriptors();
  QByteArray listing;
  UnpackPipeline::Judge judge;
  judge.listing = [&](const char *d, qint64 n) {
    listing.append(d, int(n));
    return true;
  };
  {
    UnpackPipeline p;
    QString error;
    ASSERT_TRUE(p.start("bzip2", out.path(), judge, &error)) << error.toStdString();
    p.send(archive.constData(), archive.size());
    ASSERT_TRUE(p.finish(&error));
    EXPECT_TRUE(p.ended());
    EXPECT_EQ(p.tarStatus(), 0);
    EXPECT_EQ(p.decompressorStatus(), 0);
  }
  EXPECT_TRUE(listing.contains("kalmiranrt.app/Contents/data")) << listing.toStdString();
  EXPECT_EQ(QFileInfo(out.filePath("kalmiranrt.app/Contents/data")).size(), 1 << 20);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_TRUE(noChildren());
}

// A reader that says stop, a stop half-way, or the owner simply going:
// nothing is left running and no descriptor stays open.
TEST_F(Pipeline, EveryWayOutEndsAndReapsBothStages) {
  const int before = openDescriptors();
  for (const char *way : {"reader stops", "stop", "owner goes", "never fed"}) {
    SCOPED_TRACE(way);
    {
      UnpackPipeline p;
      QString error;
      UnpackPipeline::Judge judge;
      judge.listing = [&](const char *, qint64) { return std::string(way) != "reader stops"; };
      ASSERT_TRUE(p.start("bzip2", out.path(), judge, &error));
      if (std::string(way) != "never fed")
        p.send(archive.constData(), archive.size() / 2);
      if (std::string(way) == "stop") {
        p.stop();
        EXPECT_FALSE(p.takesInput());
        EXPECT_FALSE(p.ended());
      }
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(noChildren());
  }
}

TEST_F(Pipeline, ABrokenStreamEndsWithTheStagesError) {
  UnpackPipeline p;
  QString error;
  ASSERT_TRUE(p.start("bzip2", out.path(), {}, &error));
  const QByteArray junk(100000, 'j');
  p.send(junk.constData(), junk.size());
  ASSERT_TRUE(p.finish(&error));
  EXPECT_TRUE(p.ended());
  EXPECT_NE(p.decompressorStatus(), 0);
  EXPECT_FALSE(p.errorText().isEmpty());
}

// The judge is heard on its own schedule while the caller sends nothing:
// a listing line that names the bomb, or a look at the disk once tar has
// begun writing it, ends both stages before the member is whole, with no
// further call on the pipeline.
TEST(PipelineJudge, EndsTheStagesWhileNothingIsSent) {
  QTemporaryDir src, out;
  const qint64 size = qint64(256) << 20;
  QProcess pack;
  pack.setWorkingDirectory(src.path());
  // Random bytes behind the zeros: bzip2 reads its input in chunks, and
  // what it holds back of a chunk is then not the bomb.
  pack.start("sh", {"-ec", QStringLiteral("mkdir b && truncate -s %1 b/zeros && "
                                          "head -c 65536 /dev/urandom > b/noise && "
                                          "tar -cf - b/zeros b/noise | bzip2 -c")
                               .arg(size)});
  ASSERT_TRUE(pack.waitForFinished(120000));
  const QByteArray bomb = pack.readAllStandardOutput();
  ASSERT_GT(bomb.size(), 0);
  ASSERT_LT(bomb.size(), 1 << 20);
  const QString zeros = out.filePath("b/zeros");
  for (const char *way : {"listing", "tick"}) {
    SCOPED_TRACE(way);
    QDir(out.filePath("b")).removeRecursively();
    UnpackPipeline::Judge judge;
    judge.listing = [&](const char *d, qint64 n) {
      return std::string(way) != "listing" || !QByteArray(d, int(n)).contains("b/zeros");
    };
    judge.tick = [&] { return std::string(way) != "tick" || !QFileInfo::exists(zeros); };
    UnpackPipeline p;
    QString error;
    ASSERT_TRUE(p.start("bzip2", out.path(), judge, &error));
    p.send(bomb.constData(), bomb.size());
    for (int i = 0; i < 3000 && !p.judgedStop(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(p.judgedStop());
    ASSERT_TRUE(p.finish(&error)) << error.toStdString();
    EXPECT_TRUE(WIFSIGNALED(p.tarStatus()));
    EXPECT_LT(QFileInfo(zeros).size(), size / 2);
  }
  EXPECT_TRUE(noChildren());
}

TEST(PipelineStart, AMissingDecompressorLeavesNothingRunning) {
  const int before = openDescriptors();
  QTemporaryDir out;
  UnpackPipeline p;
  QString error;
  EXPECT_FALSE(p.start("no-such-decompressor", out.path(), {}, &error));
  EXPECT_EQ(error, QStringLiteral("tar konnte nicht gestartet werden"));
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_TRUE(noChildren());
}

TEST(OwnedChild, KilledAndReapedWhenItsOwnerGoes) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  {
    OwnedChild child(pid);
    OwnedChild moved(std::move(child));
    EXPECT_FALSE(child.valid());
    EXPECT_TRUE(moved.valid());
  }
  EXPECT_NE(::kill(pid, 0), 0); // reaped: the pid is gone
  EXPECT_TRUE(noChildren());
}

TEST(TreeWriteback, RunsUntilStoppedAndStopsOnItsOwnerGoing) {
  QTemporaryDir dir;
  {
    TreeWriteback wb;
    EXPECT_FALSE(wb.start(dir.filePath("missing")));
    EXPECT_FALSE(wb.running());
    ASSERT_TRUE(wb.start(dir.path()));
    wb.hurry();
    for (int i = 0; i < 200 && wb.rounds() < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(wb.rounds(), 3);
    wb.stop();
    EXPECT_FALSE(wb.running());
    wb.stop();
    ASSERT_TRUE(wb.start(dir.path()));
  } // joined here, or the test ends in std::terminate
}

} // namespace
