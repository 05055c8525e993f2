// The streamed viewer download against our file-server peer: the archive goes
// from the socket through the inflate and the tag pass into one tar, and a
// failure leaves nothing staged behind.
#include "loader/viewer_download.h"
#include "tests/kit/qz_prefix.h"

#include "config/archiv_list.h"
#include "core/config_record.h"
#include "core/loader_globals.h"
#include "core/tag_area.h"
#include "loader/cache_dir.h"
#include "loader/options.h"
#include "loader/viewer_tag.h"
#include "net/fclient.h"
#include "tests/kit/child_process.h"
#include "tests/kit/loader/staged_install.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// A file that cannot be opened reads as empty, so callers cannot tell it from an empty one;
// tarIsAChild relies on this when a process ends between the listing and the read.
QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray marker() { return QByteArray(tag::marker()); }

// A bundle whose viewer script says `word` and carries a tag marker, padded
// with `padBytes` of random data so the archive passes the size rule, and
// `files` more files of 10 kB.
QByteArray buildArchive(const QString &dir, const QString &word, qint64 padBytes, int files = 0) {
  QProcess p;
  p.setWorkingDirectory(dir);
  // The random pad does not compress, so padBytes sets the archive's size. The 200 dashes form a
  // comment line between the marker and the echo line, which keeps the command more than 200 bytes
  // behind the marker. With files = 5000, split cuts 50000000 bytes into 5000 pieces, more than
  // two-letter suffixes could name (26 * 26 = 676), hence -a 5; with 0 it gets no input and makes
  // no file.
  p.start("/bin/sh",
          {"-ec", QStringLiteral("rm -rf b && mkdir -p b/kalmiranrt.app/Contents/MacOS && cd b && "
                                 "printf '#!/bin/sh\\n# %1\\n# %4\\necho %2\\n' > "
                                 "kalmiranrt.app/Contents/MacOS/kalmiranrt && "
                                 "chmod 755 kalmiranrt.app/Contents/MacOS/kalmiranrt && "
                                 "head -c %3 /dev/urandom > kalmiranrt.app/pad && "
                                 "mkdir kalmiranrt.app/Resources && "
                                 "head -c %5 /dev/urandom | split -b 10000 -a 5 - "
                                 "kalmiranrt.app/Resources/r && "
                                 "tar -c kalmiranrt.app | lbzip2 -1 > ../a.tar.bz2")
                      .arg(QString::fromLatin1(marker()), word)
                      .arg(padBytes)
                      .arg(QString(200, QLatin1Char('-')))
                      .arg(qint64(files) * 10000)});
  if (!p.waitForFinished(300000) || p.exitCode() != 0)
    return QByteArray();
  return readAll(QDir(dir).filePath("a.tar.bz2"));
}

// Whether a tar started by this process runs now.
bool tarIsAChild() {
  const QByteArray me = QByteArray::number(qint64(::getpid()));
  for (const QString &pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    // "pid (comm) state ppid ..."
    const QByteArray stat = readAll("/proc/" + pid + "/stat");
    // The name may itself hold spaces or parentheses, so it runs from the first "(" to the last
    // ")". A process already gone gives an empty text and -1 for both.
    const int open = stat.indexOf('('), close = stat.lastIndexOf(')');
    if (open < 0 || close < open)
      continue;
    // Behind ") " come the state and then the parent: "1234 (tar) S 1200 ..." gives rest[0] = "S"
    // and rest[1] = "1200", which is compared with this process's id.
    const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
    if (stat.mid(open + 1, close - open - 1) == "tar" && rest.size() > 1 && rest[1] == me)
      return true;
  }
  return false;
}

// The tag takes the marker's place, so the script's comment line that held the marker then begins
// with "# -netz localhost", the text the tests look for.
char kLoaderTag[] = "-netz localhost -noiplookup";

class ViewerDownloadTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    root = tmp.filePath("root");
    htdocs = root + "/srv/www/htdocs";
    cache = tmp.filePath("cache");
    control = tmp.filePath("control");
    QDir().mkpath(htdocs);
    QDir().mkpath(cache);
    ASSERT_TRUE(writeAll(control, QByteArray()));
    peer.start(kit::buildDir() + "/tests/peers/fssrv_peer", {"--root", root, "--control", control});
    ASSERT_TRUE(peer.waitForStarted(5000));
    fssrv_port = kit::readPortLine(peer);
    ASSERT_GT(fssrv_port, 0) << "peer printed no port";
    archivList.clear(); // clears the server name too
    servername = "127.0.0.1";
    cfg::config_tagging = kLoaderTag;
  }
  void TearDown() override {
    peer.kill();
    peer.waitForFinished(2000);
  }

  // Puts version 1.0.1 in the cache with the marker still in its viewer, so a tag found later was
  // written by the code under test.
  void installOld() {
    QString error;
    ASSERT_TRUE(kit::unpackAndInstall(buildArchive(tmp.path(), "old", 1000), cache, "1.0.1", &error,
                                      kit::Route::Staged))
        << error.toStdString();
  }
  QByteArray viewer() { return readAll(QDir(cache).filePath(cache_files::kViewerExecutable)); }
  QByteArray version() { return readAll(QDir(cache).filePath(cache_files::kVersionFile)); }
  // Everything in the cache but the bundle and the version file.
  QStringList leftovers() {
    // QDir::Hidden matters here: names that begin with a dot, such as staging directories, would
    // otherwise not be listed and the check would pass over them.
    QStringList left =
        QDir(cache).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    left.removeAll(QStringLiteral("kalmiranrt.app"));
    left.removeAll(QStringLiteral("updateversion.txt"));
    left.removeAll(QStringLiteral("installrecord.txt"));
    left.removeAll(QStringLiteral(".update.lock"));
    return left;
  }
  update::ViewerDownload download(bool compressed, const QByteArray &v) {
    update::ViewerDownload d;
    d.dir = "/srv/www/htdocs";
    d.compressed = compressed;
    d.version = v;
    d.cacheDir = cache;
    return d;
  }

  QTemporaryDir tmp;
  QString root, htdocs, cache, control;
  QProcess peer;
};

} // namespace

TEST_F(ViewerDownloadTest, CutDownloadLeavesNothingStagedAndTagsTheCachedViewer) {
  installOld();
  ASSERT_TRUE(viewer().contains(marker()));
  const QByteArray archive = buildArchive(tmp.path(), "new", 6000000);
  ASSERT_GT(archive.size(), update::kMinArchiveBytes);
  ASSERT_TRUE(writeAll(htdocs + "/kalmiranrt.tar.bz2", archive));

  ASSERT_TRUE(writeAll(control, "close-after=3000000\n"));
  QString error;
  EXPECT_EQ(update::downloadViewer(download(false, "1.0.2"), &error),
            update::DownloadOutcome::NoArchive);
  EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(',').toStdString();
  EXPECT_EQ(version(), "1.0.1");
  // The old viewer stays and carries this loader's tag now.
  const QByteArray old = viewer();
  EXPECT_TRUE(old.contains("echo old"));
  // The marker was there after installOld, so its absence shows that the failed download still
  // tagged the cached viewer.
  EXPECT_FALSE(old.contains(marker()));
  EXPECT_TRUE(old.contains("# -netz localhost")) << old.constData();

  // The whole file: installed, tagged, and the share received was reported
  // while it arrived.
  ASSERT_TRUE(writeAll(control, QByteArray()));
  QList<int> seen;
  update::ViewerDownload d = download(false, "1.0.2");
  d.progress = [&seen](int percent) { seen << percent; };
  EXPECT_EQ(update::downloadViewer(d, &error), update::DownloadOutcome::Installed)
      << error.toStdString();
  EXPECT_EQ(version(), "1.0.2");
  EXPECT_TRUE(viewer().contains("echo new"));
  EXPECT_TRUE(viewer().contains("# -netz localhost"));
  EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(',').toStdString();
  // With three or more reports the middle one tells whether progress came during the transfer: it
  // has to be above 0 already, and the last stays below 100 although the install succeeded.
  ASSERT_GE(seen.size(), 3);
  EXPECT_GT(seen[seen.size() / 2], 0);
  EXPECT_LT(seen.last(), 100);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

// With a signing key the archive reaches tar only after it came whole and
// its signature held, and the unpack takes as long again: the transfer fills
// the first half of the bar, the unpack of the staged copy moves it through
// the second while tar runs.
TEST_F(ViewerDownloadTest, SignedArchiveMovesTheBarWhileItUnpacks) {
  const QByteArray archive = buildArchive(tmp.path(), "new", 6000000);
  ASSERT_GT(archive.size(), update::kMinArchiveBytes);
  ASSERT_TRUE(writeAll(htdocs + "/kalmiranrt.tar.bz2", archive));
  QProcess sign;
  sign.setWorkingDirectory(tmp.path());
  sign.start("/bin/sh", {"-ec",
                         "openssl genpkey -algorithm ed25519 -out k.pem && "
                         "openssl pkey -in k.pem -pubout -out k.pub && "
                         "openssl pkeyutl -sign -rawin -inkey k.pem -in \"$1\" -out \"$1.sig\"",
                         "sh", htdocs + "/kalmiranrt.tar.bz2"});
  ASSERT_TRUE(sign.waitForFinished(60000) && sign.exitCode() == 0) << sign.readAll().constData();

  update::ViewerDownload d = download(false, "1.0.2");
  d.signingKey.pems = {readAll(tmp.filePath("k.pub"))};
  ASSERT_FALSE(d.signingKey.pems.first().isEmpty());
  // The bar repaints only when events are processed: a zero timer counts
  // the passes.
  QTimer tick;
  int ticks = 0;
  QObject::connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
  tick.start(0);
  QList<int> seen, whileUnpacking, ticksWhileUnpacking;
  // Called from inside downloadViewer, so looking for the tar child here tells in which phase each
  // percentage was reported.
  d.progress = [&](int percent) {
    seen << percent;
    // tar runs only once the signature held.
    if (tarIsAChild()) {
      whileUnpacking << percent;
      ticksWhileUnpacking << ticks;
    }
  };
  QString error;
  EXPECT_EQ(update::downloadViewer(d, &error), update::DownloadOutcome::Installed)
      << error.toStdString();
  EXPECT_EQ(version(), "1.0.2");
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](int p) { return p < 50; }), 2)
      << "the transfer";
  ASSERT_GE(whileUnpacking.size(), 3) << "the unpack";
  // The unpack starts no lower than the half left by the transfer and ends at 99, so 100 is not
  // reported while tar runs.
  EXPECT_GE(whileUnpacking.first(), 50);
  EXPECT_EQ(whileUnpacking.last(), 99);
  // The zero timer fires only when events are processed, so a higher count at the last report
  // means that events ran between the two.
  EXPECT_GT(ticksWhileUnpacking.last(), ticksWhileUnpacking.first())
      << "no events were processed while the archive unpacked";
}

namespace {
// qInstallMessageHandler takes a plain function pointer, which cannot carry a test's local list,
// so the messages go to this one.
QStringList captured;
void capture(QtMsgType, const QMessageLogContext &, const QString &text) { captured << text; }
} // namespace

// The cached viewer runs while an update fails: it cannot be written
// (ETXTBSY), and the log says so with the reason.
TEST_F(ViewerDownloadTest, RunningCachedViewerIsNotTaggedAndTheLogSaysWhy) {
  installOld();
  const QString cached = QDir(cache).filePath(cache_files::kViewerExecutable);
  // A real program is needed: for a script the kernel runs the interpreter, and the script file
  // itself would stay writable.
  const QByteArray image = readAll(kit::buildDir() + "/tests/peers/fake_viewer");
  ASSERT_TRUE(image.contains(marker()));
  // Overwrites the installed script in place, so the file keeps its executable bits and can be
  // started below.
  ASSERT_TRUE(writeAll(cached, image));
  QProcess running;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("FAKE_VIEWER_RECORD", tmp.filePath("record.json"));
  env.insert("FAKE_VIEWER_HOLD", tmp.filePath("go"));
  running.setProcessEnvironment(env);
  running.start(cached, QStringList());
  ASSERT_TRUE(running.waitForStarted(5000)) << running.errorString().toStdString();

  captured.clear();
  const QtMessageHandler before = qInstallMessageHandler(capture);
  QString error;
  // Nothing was put in htdocs, so the download finds no archive and goes on to tag the cached
  // viewer, which is running.
  const update::DownloadOutcome outcome = update::downloadViewer(download(false, "1.0.2"), &error);
  qInstallMessageHandler(before);
  EXPECT_EQ(outcome, update::DownloadOutcome::NoArchive) << error.toStdString();
  const QString want = QStringLiteral("Tag nicht geschrieben: %1 (open: %2)")
                           .arg(cached, QString::fromLocal8Bit(strerror(ETXTBSY)));
  EXPECT_TRUE(captured.join(QString()).contains(want)) << captured.join(QString()).toStdString();

  ASSERT_TRUE(writeAll(tmp.filePath("go"), "1"));
  EXPECT_TRUE(running.waitForFinished(20000));
  EXPECT_EQ(readAll(cached), image);
}

TEST_F(ViewerDownloadTest, CompressedFormMustInflateToItsPrefix) {
  installOld();
  const QByteArray plain = buildArchive(tmp.path(), "new", 5200000);
  // qCompress puts the plain length in four big-endian bytes before the zlib stream; the cases
  // below alter that prefix or the stream.
  const QByteArray good = qCompress(plain, 1);
  ASSERT_GT(good.size(), update::kMinCompressedBytes);
  const quint32 n = quint32(plain.size());
  // The order counts: the failing cases come first, while the cache still holds 1.0.1, since
  // nothing puts the old viewer back after "whole" has installed 2.0. With n + 1 the prefix claims
  // a byte more than the stream yields, with n - 1 a byte less. The cut stream keeps a right
  // prefix but loses its last 1000 bytes, so the end of the zlib stream is missing.
  struct Case {
    const char *name;
    QByteArray qz;
    update::DownloadOutcome outcome;
  } cases[] = {
      {"stream shorter than its prefix", kit::withQzPrefix(good, n + 1),
       update::DownloadOutcome::NoArchive},
      {"stream longer than its prefix", kit::withQzPrefix(good, n - 1),
       update::DownloadOutcome::NoArchive},
      {"cut stream", good.left(good.size() - 1000), update::DownloadOutcome::NoArchive},
      {"prefix above the bound", kit::withQzPrefix(good, quint32(update::kMaxArchiveBytes) + 1),
       update::DownloadOutcome::NoArchive},
      {"prefix zero", kit::withQzPrefix(good, 0), update::DownloadOutcome::NoArchive},
      {"only a prefix", good.left(4), update::DownloadOutcome::NoArchive},
      {"whole", good, update::DownloadOutcome::Installed},
      // Qt's own reader of this form ignores bytes behind the stream.
      {"trailing bytes", good + QByteArray(100, '\0'), update::DownloadOutcome::Installed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeAll(htdocs + "/kalmiranrt.tar.bz2.qz", c.qz));
    QString error;
    EXPECT_EQ(update::downloadViewer(download(true, "2.0"), &error), c.outcome)
        << error.toStdString();
    const bool installed = c.outcome == update::DownloadOutcome::Installed;
    EXPECT_EQ(version(), installed ? "2.0" : "1.0.1");
    EXPECT_TRUE(viewer().contains(installed ? "echo new" : "echo old"));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(',').toStdString();
  }
}

// The tag pass over pieces leaves what write_tag leaves over the whole image,
// wherever the pieces split it.
TEST(TagStream, SameBytesAsTheWholeImageAtEveryPieceSize) {
  cfg::config_tagging = kLoaderTag;
  const QByteArray m = marker();
  // The two cases named by their distance to the end differ by one trailing byte, 51 against 50,
  // so a limit that is off by one shows up. With two markers the second has to survive, and the
  // last case has no byte behind the marker.
  struct Case {
    const char *name;
    QByteArray image;
  } cases[] = {
      {"marker inside", QByteArray(3000, 'a') + m + QByteArray(3000, 'b')},
      {"marker at the start", m + QByteArray(500, 'b')},
      {"second marker stays",
       QByteArray(700, 'a') + m + QByteArray(10, 'c') + m + QByteArray(900, 'b')},
      {"marker 101 bytes before the end", QByteArray(800, 'a') + m + QByteArray(51, 'b')},
      {"marker 100 bytes before the end", QByteArray(800, 'a') + m + QByteArray(50, 'b')},
      {"area cut by the end", QByteArray(800, 'a') + m + QByteArray(80, 'b')},
      {"no marker", QByteArray(5000, 'a')},
      {"short image", m},
  };
  for (const Case &c : cases) {
    // write_tag works in place; data() detaches this copy, so c.image stays untagged for the
    // stream.
    QByteArray whole = c.image;
    write_tag(cache_files::kViewerArchive, whole.data(), whole.size());
    // Pieces of 1 split the marker at each of its bytes, while 1 << 20 exceeds the longest image
    // and passes it in one push.
    for (int piece : {1, 7, 49, 50, 101, 246, 247, 4096, 1 << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      TagStream t(cache_files::kViewerArchive);
      QByteArray out;
      const auto sink = [&out](const char *d, qint64 n) { out.append(d, int(n)); };
      for (int at = 0; at < c.image.size(); at += piece)
        t.push(c.image.constData() + at, qMin(piece, c.image.size() - at), sink);
      // Bytes that might begin a marker have to be held back, since the sink cannot take them out
      // again; finish lets go of what is still held.
      t.finish(sink);
      EXPECT_EQ(out, whole);
    }
  }
}

// Peak memory of a large update, measured in a child of its own (VmHWM), does
// not follow the archive's size. The child is this binary running the
// Measure test below with the peer's port in its environment. An archive of
// a real viewer's size and file count stays within the unpack's bounds.
TEST_F(ViewerDownloadTest, LargeUpdatePeakMemoryStaysBounded) {
  installOld();
  // 100000000 bytes of padding and 5000 files of 10000 make about 150 MB. This process holds the
  // archive in memory, so its own peak would hide that of the download; the child starts with a
  // fresh one.
  const QByteArray plain = buildArchive(tmp.path(), "new", 100000000, 5000);
  ASSERT_GT(plain.size(), 100000000);
  ASSERT_TRUE(writeAll(htdocs + "/kalmiranrt.tar.bz2", plain));
  ASSERT_TRUE(writeAll(htdocs + "/kalmiranrt.tar.bz2.qz", qCompress(plain, 1)));
  for (const bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "qz" : "plain");
    // Without this the second round would find the 2.0 of the first, and the version check at the
    // end would prove nothing.
    QFile::remove(QDir(cache).filePath(cache_files::kVersionFile));
    kit::ChildOptions o;
    o.args = QStringList{QStringLiteral("--gtest_filter=ViewerDownloadChild.Measure")};
    o.env.insert("TOLVAR_MEASURE_PORT", QString::number(fssrv_port));
    o.env.insert("TOLVAR_MEASURE_CACHE", cache);
    o.env.insert("TOLVAR_MEASURE_QZ", compressed ? "1" : "0");
    o.timeoutMs = 300000;
    const kit::ChildResult r = kit::runChild(QCoreApplication::applicationFilePath(), o);
    ASSERT_TRUE(r.exitedWith(0)) << r.describe().toStdString() << r.out.constData();
    // The child's output also holds googletest's own lines, so the result is found by its label.
    // For "peak-kb 20000 45000" the last two fields give a growth of 25000 kB.
    const int at = r.out.indexOf("peak-kb ");
    ASSERT_GE(at, 0) << r.out.constData();
    const QList<QByteArray> f = r.out.mid(at).split('\n').first().split(' ');
    ASSERT_EQ(f.size(), 3);
    const qint64 before = f[1].toLongLong(), after = f[2].toLongLong();
    // 80 * 1024 = 81920 kB is well below the archive's roughly 146000 kB, so a download that kept
    // the whole archive in memory would fail here.
    EXPECT_LT(after - before, 80 * 1024) << "before " << before << " kB, after " << after << " kB";
    std::printf("peak RSS above the start: %lld kB\n", static_cast<long long>(after - before));
    EXPECT_EQ(version(), "2.0");
    // QDir::count also counts "." and "..", hence the 2.
    EXPECT_EQ(QDir(cache + "/kalmiranrt.app/Resources").count(), 5000u + 2);
  }
}

namespace {
qint64 peakKb() {
  // A line such as "VmHWM:   20480 kB" gives 20480: the label's six characters go, then the
  // padding, then the unit. A result of -1 means that no such line was found.
  for (const QByteArray &l : readAll("/proc/self/status").split('\n'))
    if (l.startsWith("VmHWM:"))
      return l.mid(6).trimmed().split(' ').first().toLongLong();
  return -1;
}
} // namespace

TEST(ViewerDownloadChild, Measure) {
  if (qEnvironmentVariableIsEmpty("TOLVAR_MEASURE_PORT"))
    GTEST_SKIP() << "runs only as the child of LargeUpdatePeakMemoryStaysBounded";
  fssrv_port = qEnvironmentVariableIntValue("TOLVAR_MEASURE_PORT");
  archivList.clear();
  servername = "127.0.0.1";
  update::ViewerDownload d;
  d.dir = "/srv/www/htdocs";
  d.compressed = qEnvironmentVariableIntValue("TOLVAR_MEASURE_QZ") == 1;
  d.version = "2.0";
  d.cacheDir = QString::fromLocal8Bit(qgetenv("TOLVAR_MEASURE_CACHE"));
  // The peak never falls, so it is read before the download as the base; the difference to the
  // second reading is what the download added.
  const qint64 before = peakKb();
  QString error;
  ASSERT_EQ(update::downloadViewer(d, &error), update::DownloadOutcome::Installed)
      << error.toStdString();
  std::printf("peak-kb %lld %lld\n", static_cast<long long>(before),
              static_cast<long long>(peakKb()));
}
