/*
 * Checks the record of an installed bundle against real trees on disk. A small bundle is built in
 * a temporary cache, described into record bytes, and these are written into the same cache. The
 * table tests then change one thing and compare the verdict with the expected one; each row gets a
 * fresh directory, so no change reaches the next row. The deep tree runs under a descriptor limit
 * of its own and reports through an exit code. The last test keeps one cache and writes several
 * records into it in turn.
 */
#include "loader/cache_dir.h"
#include "loader/install_record.h"
#include "tests/kit/deep_tree.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using install_record::Check;

// A short write counts as failure, and after a failed open neither write nor close runs. Empty
// data succeeds with 0 bytes written, and O_TRUNC then leaves an existing file empty, which the
// "emptied" rows rely on.
bool put(const QByteArray &path, const QByteArray &data) {
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const bool ok = fd >= 0 && ::write(fd, data.constData(), size_t(data.size())) == data.size();
  if (fd >= 0)
    ::close(fd);
  return ok;
}

// One read of at most 65536 bytes, enough for the small records here. A file that cannot be opened
// or read gives an empty array.
QByteArray get(const QByteArray &path) {
  QByteArray out(1 << 16, '\0');
  const int fd = ::open(path.constData(), O_RDONLY);
  const ssize_t n = fd >= 0 ? ::read(fd, out.data(), size_t(out.size())) : -1;
  if (fd >= 0)
    ::close(fd);
  return out.left(int(qMax<ssize_t>(n, 0)));
}

// A bundle with names that need escaping, a link and an empty directory,
// recorded in the cache directory `cache`.
void makeRecordedBundle(const QByteArray &cache, bool repaired = false) {
  const QByteArray app = cache + "/kalmiranrt.app";
  // Parents stand before their children because mkdir makes one level at a time. The last name
  // holds a blank, a literal "%20", a newline and a two-byte UTF-8 letter.
  for (const QByteArray &d : {app, app + "/Contents", app + "/Contents/MacOS",
                              app + "/Contents/Leer", app + "/Contents/a b%20\n\xc3\xa4"})
    ASSERT_EQ(::mkdir(d.constData(), 0755), 0) << d.constData();
  ASSERT_TRUE(put(app + "/Contents/MacOS/kalmiranrt", QByteArray(3000, 'v')));
  ASSERT_TRUE(put(app + "/Contents/a b%20\n\xc3\xa4/r\xc3\xbc 1", "abc"));
  // The link stores the relative text "MacOS"; a later row changes only this text.
  ASSERT_EQ(::symlink("MacOS", (app + "/Contents/Current").constData()), 0);
  QByteArray record;
  QString error;
  // Describe runs last, when the tree is complete: anything made after it would be missing from
  // the record.
  ASSERT_TRUE(install_record::describe(cache, &record, &error, repaired)) << error.toStdString();
  ASSERT_TRUE(install_record::write(cache, record));
}

} // namespace

TEST(InstallRecord, MatchesTheTreeItDescribesAndNothingElse) {
  const QByteArray app = "/kalmiranrt.app/Contents";
  // A `change` returns false when it could not be made, so a row fails there and does not go on to
  // judge an untouched tree.
  struct Case {
    const char *name;
    std::function<bool(const QByteArray &cache)> change; // null: left as recorded
    Check expected;
  } cases[] = {
      {"as recorded", nullptr, Check::Whole},
      {"an extra file is no harm",
       [&](const QByteArray &c) { return put(c + app + "/MacOS/extra", "x"); }, Check::Whole},
      {"no record",
       [](const QByteArray &c) { return ::unlink((c + "/installrecord.txt").constData()) == 0; },
       Check::NoRecord},
      {"escaped name emptied",
       [&](const QByteArray &c) { return put(c + app + "/a b%20\n\xc3\xa4/r\xc3\xbc 1", ""); },
       Check::Differs},
      {"empty directory gone",
       [&](const QByteArray &c) { return ::rmdir((c + app + "/Leer").constData()) == 0; },
       Check::Differs},
      {"link pointing elsewhere",
       [&](const QByteArray &c) {
         // The old link has to go first, since symlink does not replace an existing name. The new
         // target need not exist: the link text alone makes the difference.
         return ::unlink((c + app + "/Current").constData()) == 0 &&
                ::symlink("Resources", (c + app + "/Current").constData()) == 0;
       },
       Check::Differs},
      {"file became a directory",
       [&](const QByteArray &c) {
         // mkdir fails on an existing name, so the file is removed first. The path stays the same
         // and only its kind changes.
         return ::unlink((c + app + "/MacOS/kalmiranrt").constData()) == 0 &&
                ::mkdir((c + app + "/MacOS/kalmiranrt").constData(), 0755) == 0;
       },
       Check::Differs},
      {"record of another format",
       [](const QByteArray &c) { return put(c + "/installrecord.txt", "f 1 x\n"); },
       Check::Differs},
      {"record naming a place outside",
       [](const QByteArray &c) {
         // The good record is read before put truncates the file. Its own lines still match the
         // tree, so only the appended one can turn the verdict.
         return put(c + "/installrecord.txt", get(c + "/installrecord.txt") + "d 0 ../..\n");
       },
       Check::Differs},
      {"record cut in a line",
       [](const QByteArray &c) {
         // Read first, because put truncates the same file. Dropping three bytes takes the final
         // newline and two characters of the last entry.
         const QByteArray r = get(c + "/installrecord.txt");
         return put(c + "/installrecord.txt", r.left(r.size() - 3));
       },
       Check::Differs},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray cache = QFile::encodeName(dir.path());
    makeRecordedBundle(cache);
    if (c.change) {
      ASSERT_TRUE(c.change(cache));
    }
    QByteArray why;
    EXPECT_EQ(install_record::check(cache, &why), c.expected) << why.constData();
  }
}

// Once a version was repaired, what the viewer writes into its bundle no
// longer counts; its executable always does. `repaired` tells whether a
// reinstall of the version keeps the repair spent.
TEST(InstallRecord, AfterItsRepairOnlyTheExecutableCounts) {
  const QByteArray app = "/kalmiranrt.app/Contents";
  // These changes are shared by rows with and without a repaired record: the same emptied resource
  // gives Differs before the repair and Whole after it.
  const auto emptyResource = [&](const QByteArray &c) {
    return put(c + app + "/a b%20\n\xc3\xa4/r\xc3\xbc 1", "");
  };
  const auto removeDirectory = [&](const QByteArray &c) {
    return ::rmdir((c + app + "/Leer").constData()) == 0;
  };
  const auto cutExecutable = [&](const QByteArray &c) {
    // The executable was recorded with 3000 bytes and keeps 10.
    return ::truncate((c + app + "/MacOS/kalmiranrt").constData(), 10) == 0;
  };
  struct Case {
    const char *name;
    bool repairedRecord;
    std::function<bool(const QByteArray &cache)> change;
    Check expected;
    bool repaired;
  } cases[] = {
      {"whole", false, nullptr, Check::Whole, false},
      {"resource differs: repaired once", false, emptyResource, Check::Differs, true},
      {"executable differs", false, cutExecutable, Check::Differs, false},
      {"whole after the repair", true, nullptr, Check::Whole, true},
      {"resource differs after the repair", true, emptyResource, Check::Whole, true},
      {"directory gone after the repair", true, removeDirectory, Check::Whole, true},
      {"executable differs after the repair", true, cutExecutable, Check::Differs, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray cache = QFile::encodeName(dir.path());
    makeRecordedBundle(cache, c.repairedRecord);
    if (c.change) {
      ASSERT_TRUE(c.change(cache));
    }
    QByteArray why;
    // Starts as the opposite of the expected value, so the row passes only if check sets it,
    // whatever the verdict.
    bool repaired = !c.repaired;
    EXPECT_EQ(install_record::check(cache, &why, &repaired), c.expected) << why.constData();
    EXPECT_EQ(repaired, c.repaired);
  }
}

// A bundle 1,500 levels deep, with a descriptor limit that one descriptor a
// level would meet after some twenty: recorded down to its bottom. A level
// that cannot be opened fails the record and is named.
TEST(InstallRecord, DescribesEveryLevelWithFewDescriptors) {
  // Mode 0 does not keep root from opening a directory, so when the test runs as root this flag
  // goes to both the scratch directory and the limited run.
  const bool nobody = ::geteuid() == 0;
  kit::OwnedScratch base(nobody);
  ASSERT_TRUE(base.ok());
  const int code = kit::runLimited(24, nobody, [&] {
    // Failures are counted and returned as the exit code, with their text on stderr, because gtest
    // expectations made in a child process would not reach the parent.
    int wrong = 0;
    const auto fail = [&](const char *what, const QString &got = QString()) {
      std::fprintf(stderr, "%s %s\n", what, qPrintable(got.left(300)));
      ++wrong;
    };
    const QByteArray app = base.path() + "/kalmiranrt.app";
    // Only level 1500 gets a file; for the other levels the callback just reports success.
    const auto fill = [](int fd, int level) {
      return level != 1500 || kit::putAt(fd, "bottom", "12345");
    };
    if (!kit::makeDeepTree(app, 1500, fill)) {
      fail("tree not made");
      return wrong;
    }
    // The bundle itself is level 1, so 1499 times "/d" follow: 14 + 2998 = 3012 characters.
    QByteArray deepest = "kalmiranrt.app";
    for (int level = 2; level <= 1500; ++level)
      deepest += "/d";
    QByteArray record;
    QString error;
    // Expected are one header line, 1500 directories and one file, 1502 newlines in all. The last
    // entry reads "f 5" because "12345" has five bytes.
    if (!install_record::describe(QFile::decodeName(base.path()), &record, &error))
      fail("not described:", error);
    else if (!record.endsWith("\nf 5 " + deepest + "/bottom\n") ||
             record.count('\n') != 1 + 1500 + 1)
      fail("the record does not reach the bottom");
    // The "d" below the directory opened here is level 700. Going through a descriptor avoids
    // handing the long path to chmod.
    const int at = kit::openDeep(app, 699);
    if (at < 0 || ::fchmodat(at, "d", 0, 0) != 0) {
      fail("level 700 not closed");
      return wrong;
    }
    ::close(at);
    // The error must name exactly the closed level: "kalmiranrt.app" has 14 characters and 699
    // times "/d" adds 1398, so the first 1412 characters of `deepest` are its path.
    if (install_record::describe(QFile::decodeName(base.path()), &record, &error))
      fail("described with a closed level");
    else if (error != "Verzeichnis nicht lesbar: " + QFile::decodeName(deepest.left(14 + 699 * 2)))
      fail("another error:", error);
    return wrong;
  });
  EXPECT_EQ(code, 0) << "see stderr (100: the child could not be set up)";
}

// The record names what was installed; records of loaders from before that
// are still read, and name nothing.
TEST(InstallRecord, NamesWhatWasInstalledAndReadsOlderRecords) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray cache = QFile::encodeName(dir.path());
  makeRecordedBundle(cache);
  install_record::Installed want;
  // Blank, newline and percent sign would upset a record made of lines unless they are escaped and
  // restored.
  want.version = "4.12.2 b\n%x";
  want.source = "/srv/www/htdocs/ohnegl";
  want.tagOffset = 123456;
  QByteArray record;
  QString error;
  ASSERT_TRUE(install_record::describe(cache, &record, &error, false, want)) << error.toStdString();
  ASSERT_TRUE(install_record::write(cache, record));
  QByteArray why;
  install_record::Installed got;
  EXPECT_EQ(install_record::check(cache, &why, nullptr, &got), Check::Whole) << why.constData();
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.source, want.source);
  EXPECT_EQ(got.tagOffset, want.tagOffset);
  // A record without a replaced version gives no value, which differs from the empty text tested
  // next.
  EXPECT_FALSE(got.replaced.has_value());
  // The text of the version file the update replaced, an empty one too.
  for (const QByteArray &replaced : {QByteArray("4.12.1 \n%y"), QByteArray("")}) {
    want.replaced = replaced;
    ASSERT_TRUE(install_record::describe(cache, &record, &error, false, want));
    ASSERT_TRUE(install_record::write(cache, record));
    EXPECT_EQ(install_record::check(cache, &why, nullptr, &got), Check::Whole) << why.constData();
    ASSERT_TRUE(got.replaced.has_value());
    EXPECT_EQ(*got.replaced, replaced);
    EXPECT_EQ(got.version, want.version);
  }

  // What a loader wrote before: its header and the entries alone.
  const QByteArray entries = record.mid(record.indexOf("\nd ") + 1);
  // `entries` starts at the first directory line; the + 1 skips the newline before it. Put behind
  // an old header, these lines still match the tree, so Whole is expected both times.
  for (const bool repaired : {false, true}) {
    SCOPED_TRACE(repaired ? "repaired" : "not repaired");
    ASSERT_TRUE(put(cache + "/installrecord.txt", QByteArray("tolvar install record 1") +
                                                      (repaired ? ", repaired" : "") + "\n" +
                                                      entries));
    bool spent = !repaired;
    // `got` still holds the values of the newer records, and the version is filled again for each
    // round. The expectations below thus show that check resets the fields an old record does not
    // supply.
    got.version = "x";
    EXPECT_EQ(install_record::check(cache, &why, &spent, &got), Check::Whole) << why.constData();
    EXPECT_EQ(spent, repaired);
    EXPECT_TRUE(got.version.isEmpty());
    EXPECT_TRUE(got.source.isEmpty());
    // -1 means that the record gives no offset.
    EXPECT_EQ(got.tagOffset, -1);
    EXPECT_FALSE(got.replaced.has_value());
  }
}
