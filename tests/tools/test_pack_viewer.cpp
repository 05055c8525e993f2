// The site tool that packs a viewer archive, run as a site runs it; tar and
// openssl read back what it wrote.
#include "tests/kit/child_process.h"
#include "tests/kit/file_text.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using kit::readFile;

// Runs the built pack_viewer as a child process and judges it from outside, by exit code, printed
// text and the files it leaves. The fixture gives each test a fresh temporary directory with a
// tiny script as the viewer; pack() writes the archive to a fixed path there, and files() and
// member() read it back through tar. Tool, tar and openssl all go through run(), so their messages
// can be shown when a check fails.
struct Result {
  int exitCode = -1; // -1: did not end normally
  QByteArray output;
};

// Merges both channels, since the usage text goes to standard error and the summary line to
// standard output. A program that does not start, crashes or exceeds 120 seconds keeps exit code
// -1, which no test expects.
Result run(const QString &program, const QStringList &args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  Result r;
  if (p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit)
    r.exitCode = p.exitCode();
  r.output = p.readAll();
  return r;
}

class PackViewer : public ::testing::Test {
protected:
  // A fatal failure here skips the test body. The viewer is written without execute bits, so the
  // -rwxr-xr-x seen later in the archive comes from the tool; f closes at the end of the scope,
  // before the tool reads the file.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    QFile f(viewer);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(viewerBytes);
  }
  Result pack(const QStringList &args) { return run(kit::buildDir() + "/tools/pack_viewer", args); }
  // "path mode owner/group" of each file member (directories take the umask),
  // one a line.
  std::string files() {
    const Result r = run("tar", {"--numeric-owner", "-tvf", archive});
    EXPECT_EQ(r.exitCode, 0) << r.output.constData();
    QStringList out;
    for (const QString &line : QString::fromUtf8(r.output).split('\n', Qt::SkipEmptyParts)) {
      // A line reads "-rwxr-xr-x 0/0 22 DATE TIME PATH": mode first, owner second, path last. tar
      // pads its columns with blanks, hence SkipEmptyParts.
      const QStringList f = line.split(' ', Qt::SkipEmptyParts);
      if (!f.first().startsWith('d'))
        out << f.last() + ' ' + f.first() + ' ' + f.at(1);
    }
    // Sorted so that the result does not depend on the order in which tar stored the directory
    // entries.
    out.sort();
    return out.join('\n').toStdString();
  }
  QByteArray member(const QString &path) {
    return run("tar", {"-xOf", archive, "kalmiranrt.app/Contents/" + path}).output;
  }

  // Members are initialised in the order declared: the paths need dir, and archive needs out.
  QTemporaryDir dir;
  const QString viewer = dir.filePath("viewer");
  const QString out = dir.filePath("out");
  const QString archive = out + "/kalmiranrt.tar.bz2";
  const QByteArray viewerBytes = "#!/bin/sh\necho viewer\n";
};

TEST_F(PackViewer, RefusesWhatItCannotPack) {
  const QStringList base = {"--viewer", viewer, "--out", out};
  const struct {
    QStringList args;
    int exitCode;
  } cases[] = {
      {{}, 2},
      {{"--viewer", viewer}, 2},
      {{"--out", out}, 2},
      {base + QStringList{"--bogus"}, 2},
      {base + QStringList{"--version"}, 2}, // the value is missing
      {base + QStringList{"--min-bytes", "-1"}, 2},
      {{"--viewer", dir.filePath("missing"), "--out", out}, 1},
      {base + QStringList{"--min-bytes", "0", "--sign", dir.filePath("missing.pem")}, 1},
  };
  // Code 2 means the options were refused before any work; code 1 means a later step failed. In
  // the last case the archive is packed first and openssl then fails on the missing key.
  for (const auto &c : cases) {
    const Result r = pack(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args.join(' ').toStdString();
    // Compares two truths, so the usage text must appear with code 2 and must not appear with code
    // 1.
    EXPECT_EQ(r.output.startsWith("usage: pack_viewer"), c.exitCode == 2) << r.output.constData();
  }
}

TEST_F(PackViewer, BundleAndVersionWithoutFiller) {
  const Result r =
      pack({"--viewer", viewer, "--out", out, "--version", "5.3.1", "--min-bytes", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.output.constData();
  EXPECT_EQ(r.output, archive.toUtf8() + ": " + QByteArray::number(QFile(archive).size()) +
                          " bytes, version 5.3.1\n");
  EXPECT_EQ(readFile(out + "/macversion.txt"), "5.3.1");
  // With a bound of 0 the first packing is already large enough, so there is no data.bin. The
  // empty Resources directory is in the archive, but files() leaves directories out.
  EXPECT_EQ(files(), "kalmiranrt.app/Contents/MacOS/kalmiranrt -rwxr-xr-x 0/0");
  EXPECT_EQ(member("MacOS/kalmiranrt"), viewerBytes);
  EXPECT_FALSE(QFile::exists(archive + ".qz"));
  EXPECT_FALSE(QFile::exists(archive + ".sig"));
}

// Filler brings the archive just above the bound, in either kind; the
// compressed copy and the signature are of the archive's bytes.
TEST_F(PackViewer, FillerKindsCompressedCopyAndSignature) {
  const QString key = dir.filePath("key.pem"), pub = dir.filePath("pub.pem");
  ASSERT_EQ(run("openssl", {"genpkey", "-algorithm", "ed25519", "-out", key}).exitCode, 0);
  ASSERT_EQ(run("openssl", {"pkey", "-in", key, "-pubout", "-out", pub}).exitCode, 0);
  const struct {
    const char *kind;
    // Text filler starts with a sample of 1048576 bytes. With a bound of 700000, even a sample
    // that hardly shrank would stay below the upper limit of 1400000 checked below.
    qint64 minBytes;
  } cases[] = {{"random", 300000}, {"text", 700000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    // Clears the previous round's files, so an old .qz or .sig cannot pass for a new one.
    QDir(out).removeRecursively();
    const Result r = pack({"--viewer", viewer, "--out", out, "--pad-kind", c.kind, "--min-bytes",
                           QString::number(c.minBytes), "--qz", "--sign", key});
    ASSERT_EQ(r.exitCode, 0) << r.output.constData();
    const QByteArray bytes = readFile(archive);
    EXPECT_GE(bytes.size(), c.minBytes);
    EXPECT_LT(bytes.size(), 2 * c.minBytes);
    EXPECT_EQ(readFile(out + "/macversion.txt"), "1.0.0");
    EXPECT_EQ(files(), "kalmiranrt.app/Contents/MacOS/kalmiranrt -rwxr-xr-x 0/0\n"
                       "kalmiranrt.app/Contents/Resources/data.bin -rw-r--r-- 0/0");
    EXPECT_EQ(member("MacOS/kalmiranrt"), viewerBytes);
    const QByteArray filler = member("Resources/data.bin");
    // all_of is true for an empty range, so empty filler would pass as text.
    ASSERT_FALSE(filler.isEmpty());
    const bool text = std::all_of(filler.begin(), filler.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || ch == ' ' || ch == '\n';
    });
    EXPECT_EQ(text, QByteArray(c.kind) == "text");
    EXPECT_EQ(qUncompress(readFile(archive + ".qz")), bytes);
    // -rawin hands openssl the archive itself instead of a digest, matching how the tool signs.
    // Only the public key is used here.
    const Result verify = run("openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin",
                                          "-in", archive, "-sigfile", archive + ".sig"});
    EXPECT_EQ(verify.exitCode, 0) << verify.output.constData();
  }
}

} // namespace
