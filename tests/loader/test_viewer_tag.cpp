#include "loader/viewer_tag.h"

#include "core/config_record.h"
#include "core/tag_area.h"
#include "loader/cache_dir.h"
#include "loader/options.h"
#include "tests/kit/child_process.h"
#include "tests/kit/core/tag_scope.h"
#include "tests/kit/file_text.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using kit::readFile;
using kit::TagScope;

bool writeBytes(const QString &path, const QByteArray &bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// An image with an untagged area (marker and 'X' fill) at `at`.
QByteArray imageWithArea(int size, int at) {
  QByteArray image(size, '\x7f');
  QByteArray area(tag::kAreaSize - 1, 'X');
  std::memcpy(area.data() + 1, "TOLVAR", 6);
  image.replace(at, qMin(area.size(), size - at), area.left(size - at));
  return image;
}

// "XTOLVAR" and 43 'X', made at run time so no binary carries it.
QByteArray tagMarker() {
  QByteArray m(tag::kMarkerLength, 'X');
  return m.replace(1, 6, "TOLVAR");
}

// --- write_tag --------------------------------------------------------------

TEST(WriteTag, FiltersTheLoaderTag) {
  cfg::cachedir = QStringLiteral("/var/tmp/tolvar-7/cache");
  struct Case {
    const char *tag;
    bool knowsFixedName;
    bool citrix;
    const char *want;
  } cases[] = {
      {"-netz a -noiplookup -forcereload -allowviewer64 -norisport", false, false,
       "-netz a -norisport"},
      {"-cachedir /old -x", false, false, "-cachedir /var/tmp/tolvar-7/cache -x"},
      {"-x -cachedir", false, false, "-x -cachedir"},
      {"-tagfixedname -netz a", true, false, "-netz a -fixedname kalmiranrt"},
      {"-tagfixedname -netz a", false, false, "-netz a"},
      {"-fixedname old -netz a", true, false, "-netz a"},
      {"-netz a -citrix", false, true, "-netz a -citrix -citrix"},
      {"-netz  a", false, false, "-netz  a"},
  };
  for (const Case &c : cases) {
    TagScope scope(c.tag);
    viewer_knows_fixedname = c.knowsFixedName;
    citrix_mode = c.citrix;
    QByteArray image = imageWithArea(4000, 1000);
    write_tag("kalmiranrt", image.data(), image.size());
    EXPECT_STREQ(image.constData() + 1000, c.want) << c.tag;
    // Behind the text and its NUL the 'X' fill stays, the image around is untouched.
    EXPECT_EQ(image[1000 + int(std::strlen(c.want)) + 1], 'X') << c.tag;
    EXPECT_EQ(image[999], '\x7f');
    EXPECT_EQ(image[1000 + tag::kAreaSize], '\x7f');
  }
}

TEST(WriteTag, NonLatin1BecomesQuestionMark) {
  TagScope scope("-netz Łódź");
  QByteArray image = imageWithArea(600, 0);
  write_tag("v", image.data(), image.size());
  EXPECT_STREQ(image.constData(), "-netz ?\xF3"
                                  "d?");
}

TEST(WriteTag, NothingWithoutTagMarkerOrLength) {
  const QByteArray original = imageWithArea(600, 100);
  {
    // This binary's own area is untagged.
    QByteArray image = original;
    write_tag("v", image.data(), image.size());
    EXPECT_EQ(image, original);
  }
  TagScope scope("-netz a");
  QByteArray tooShort = imageWithArea(100, 0);
  const QByteArray shortCopy = tooShort;
  write_tag("v", tooShort.data(), tooShort.size());
  EXPECT_EQ(tooShort, shortCopy);
  QByteArray noMarker(600, 'X');
  write_tag("v", noMarker.data(), noMarker.size());
  EXPECT_EQ(noMarker, QByteArray(600, 'X'));
  // The search ends at length - 101: a marker behind that is not found.
  QByteArray late = imageWithArea(700, 700 - 100);
  EXPECT_EQ(find_tag_marker(late.constData(), late.size()), -1);
  QByteArray edge = imageWithArea(700, 700 - 101);
  EXPECT_EQ(find_tag_marker(edge.constData(), edge.size()), 700 - 101);
}

TEST(WriteTag, TextNeverPassesAreaOrImage) {
  const QByteArray longTag = "-netz " + QByteArray(300, 'a');
  TagScope scope(longTag.constData());
  // Area in the middle: cut to 246 characters and the NUL.
  QByteArray image = imageWithArea(2000, 500);
  write_tag("v", image.data(), image.size());
  EXPECT_EQ(std::strlen(image.constData() + 500), size_t(tag::kAreaSize - 1));
  EXPECT_EQ(image[500 + tag::kAreaSize], '\x7f');
  // Area close to the end of the image: cut so the NUL is its last byte.
  QByteArray tail = imageWithArea(701, 600);
  write_tag("v", tail.data(), tail.size());
  EXPECT_EQ(tail[700], '\0');
  EXPECT_EQ(std::strlen(tail.constData() + 600), size_t(100));
}

// The filtered tag lands in a real executable and the program reads it back.
TEST(WriteTag, RealViewerExecutableReadsItsTag) {
  QTemporaryDir dir;
  const QString viewer = dir.filePath("viewer");
  QByteArray image = readFile(kit::buildDir() + "/tests/peers/fake_viewer");
  ASSERT_FALSE(image.isEmpty());
  TagScope scope("-netz demo -noiplookup -cachedir /x -norisport");
  cfg::cachedir = QStringLiteral("/var/tmp/c/cache");
  write_tag("kalmiranrt", image.data(), image.size());
  QFile out(viewer);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(image);
  out.close();
  ::chmod(QFile::encodeName(viewer).constData(), 0755);
  kit::ChildOptions o;
  o.env.insert("FAKE_VIEWER_RECORD", dir.filePath("record.json"));
  ASSERT_TRUE(kit::runChild(viewer, o).exitedWith(0));
  const QJsonObject rec = QJsonDocument::fromJson(readFile(dir.filePath("record.json"))).object();
  EXPECT_EQ(rec["tag"].toString(),
            QStringLiteral("-netz demo -cachedir /var/tmp/c/cache -norisport"));
}

TEST(WriteTag, WrittenInPlaceAndNeverCreatesTheViewer) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QByteArray image(5000, 'b');
  QByteArray marker(50, 'X');
  marker.replace(1, 6, "TOLVAR");
  image.replace(1000, 50, marker);
  const QString viewer = dir.filePath("viewer");
  {
    QFile f(viewer);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(image);
  }
  static char loaderTag[] = "-netz localhost -noiplookup";
  cfg::config_tagging = loaderTag;
  ASSERT_EQ(write_tag_in_place(viewer, cache_files::kViewerExecutable), 1000);
  const QByteArray after = readFile(viewer);
  ASSERT_EQ(after.size(), image.size());
  EXPECT_EQ(QByteArray(after.constData() + 1000), "-netz localhost");
  EXPECT_EQ(after.left(1000), image.left(1000));

  const QString missing = dir.filePath("missing");
  QString why;
  EXPECT_EQ(write_tag_in_place(missing, cache_files::kViewerExecutable, -1, &why), -1);
  EXPECT_FALSE(QFile::exists(missing));
  EXPECT_EQ(why, QStringLiteral("open: No such file or directory"));

  // A link is never followed: its target keeps its bytes.
  const QString link = dir.filePath("link");
  const QString target = dir.filePath("target");
  {
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(image);
  }
  ASSERT_TRUE(QFile::link(target, link));
  EXPECT_EQ(write_tag_in_place(link, cache_files::kViewerExecutable), -1);
  EXPECT_EQ(readFile(target), image);
}

// A viewer tagged before has no marker left: the area it was tagged at is
// written again when it still holds what a tagging leaves there, and only
// then. A shorter text gets the fill back behind it, so the next tagging
// finds the area again.
TEST(WriteTag, InPlaceAtTheAreaOfAnEarlierTagging) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString viewer = dir.filePath("viewer");
  const QByteArray untagged = imageWithArea(5000, 1000);
  ASSERT_TRUE(writeBytes(viewer, untagged));
  const auto tagWith = [&](const char *text, qint64 known, QString *why) {
    TagScope scope(text);
    return write_tag_in_place(viewer, cache_files::kViewerExecutable, known, why);
  };
  const QByteArray longTag = "-netz localhost -norisport -one -two -three -four -five";
  QString why;
  ASSERT_EQ(tagWith(longTag.constData(), -1, &why), 1000) << why.toStdString();
  const QByteArray first = readFile(viewer);
  ASSERT_EQ(QByteArray(first.constData() + 1000), longTag);

  // Found by nothing but the earlier area.
  EXPECT_EQ(tagWith("-netz b", -1, &why), -1);
  EXPECT_EQ(why, QStringLiteral("kein Tag-Bereich gefunden"));
  EXPECT_EQ(readFile(viewer), first);

  ASSERT_EQ(tagWith("-netz b", 1000, &why), 1000) << why.toStdString();
  QByteArray shorter = untagged;
  shorter.replace(1000, 8, QByteArray("-netz b", 8));
  EXPECT_EQ(readFile(viewer), shorter) << "the fill is back behind the shorter text";

  ASSERT_EQ(tagWith(longTag.constData(), 1000, &why), 1000) << why.toStdString();
  EXPECT_EQ(readFile(viewer), first);

  // Offsets that hold no such area leave the file as it is.
  struct Case {
    const char *name;
    qint64 at;
    std::function<void(QByteArray &)> change;
  } cases[] = {
      {"inside the text", 1003, nullptr},
      {"before the area", 999, nullptr},
      {"past the end", 4950, nullptr},
      {"far past the end", 1 << 20, nullptr},
      {"fill overwritten", 1000, [](QByteArray &b) { b[1000 + 200] = 'y'; }},
      {"no NUL in the area", 1000,
       [](QByteArray &b) { b.replace(1000, tag::kAreaSize, QByteArray(tag::kAreaSize, 'a')); }},
      {"control bytes in the text", 1000, [](QByteArray &b) { b[1002] = '\n'; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QByteArray bytes = first;
    if (c.change)
      c.change(bytes);
    ASSERT_TRUE(writeBytes(viewer, bytes));
    EXPECT_EQ(tagWith("-netz b", c.at, &why), -1);
    EXPECT_EQ(why, QStringLiteral("kein Tag-Bereich bei %1").arg(c.at));
    EXPECT_EQ(readFile(viewer), bytes);
  }
}

// A tag that holds the marker leaves it inside the area, where the next
// search finds it and writes there, further on each time and at last past
// the area. No write puts such a text anywhere, also when the cache place
// the tag is given brings the marker in; the in-place write says why.
TEST(WriteTag, TagHoldingTheMarkerIsNeverWritten) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString viewer = dir.filePath("viewer");
  const QByteArray untagged = imageWithArea(5000, 1000);
  struct Case {
    QByteArray tag;
    QString cachedir;
  } cases[] = {
      {"-netz a " + tagMarker(), QStringLiteral("/x")},
      {"-netz a -cachedir /old", "/var/tmp/" + QString::fromLatin1(tagMarker()) + "/cache"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.tag.constData());
    TagScope scope(c.tag.constData());
    cfg::cachedir = c.cachedir;
    QByteArray image = untagged;
    write_tag("v", image.data(), image.size());
    EXPECT_EQ(image, untagged);
    QByteArray streamed;
    const TagStream::Out out = [&](const char *p, qint64 n) { streamed.append(p, int(n)); };
    TagStream stream("v");
    stream.push(untagged.constData(), untagged.size(), out);
    stream.finish(out);
    EXPECT_EQ(streamed, untagged);
    ASSERT_TRUE(writeBytes(viewer, untagged));
    QString why;
    EXPECT_EQ(write_tag_in_place(viewer, cache_files::kViewerExecutable, -1, &why), -1);
    EXPECT_EQ(why, QStringLiteral("der Tag enthaelt die Tag-Marke"));
    EXPECT_EQ(readFile(viewer), untagged);
  }
  QByteArray image = untagged;
  EXPECT_EQ(write_tag_text(image.data(), image.size(), "-netz a " + tagMarker()), -1);
  EXPECT_EQ(image, untagged);
}

// A viewer whose tag holds the marker (tagged before such tags were
// refused) has the marker inside its area: the area is the one the old tag
// fills, found with or without the offset an earlier tagging recorded, and
// nothing outside it is written.
TEST(WriteTag, InPlaceAtTheAreaWhoseTagHoldsTheMarker) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString viewer = dir.filePath("viewer");
  const QByteArray untagged = imageWithArea(5000, 1000);
  const QByteArray old = "-netz localhost " + tagMarker();
  QByteArray tagged = untagged;
  tagged.replace(1000, old.size() + 1, QByteArray(old.constData(), old.size() + 1));
  ASSERT_EQ(find_tag_marker(tagged.constData(), tagged.size()), 1000 + 16);
  const QByteArray text = "-netz b -norisport";
  QByteArray want = untagged;
  want.replace(1000, text.size() + 1, QByteArray(text.constData(), text.size() + 1));
  for (const qint64 known : {qint64(-1), qint64(1000)}) {
    SCOPED_TRACE(known);
    ASSERT_TRUE(writeBytes(viewer, tagged));
    TagScope scope(text.constData());
    QString why;
    EXPECT_EQ(write_tag_in_place(viewer, cache_files::kViewerExecutable, known, &why), 1000)
        << why.toStdString();
    EXPECT_EQ(readFile(viewer), want);
  }
  EXPECT_EQ(tag_area_around(tagged.constData(), tagged.size(), 1000 + 16), 1000);
  // A marker that begins an untagged area, or lies in no text, has none around.
  EXPECT_EQ(tag_area_around(untagged.constData(), untagged.size(), 1000), -1);
  QByteArray bare(600, '\x7f');
  bare.replace(300, tag::kMarkerLength, tagMarker());
  EXPECT_EQ(tag_area_around(bare.constData(), bare.size(), 300), -1);
}

// A viewer that runs cannot be written (ETXTBSY): nothing changes and the
// reason says so.
TEST(WriteTag, RunningViewerIsLeftAndTheReasonNamed) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString viewer = dir.filePath("viewer");
  const QByteArray image = readFile(kit::buildDir() + "/tests/peers/fake_viewer");
  ASSERT_FALSE(image.isEmpty());
  ASSERT_TRUE(writeBytes(viewer, image));
  ::chmod(QFile::encodeName(viewer).constData(), 0755);
  QProcess running;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("FAKE_VIEWER_RECORD", dir.filePath("record.json"));
  env.insert("FAKE_VIEWER_HOLD", dir.filePath("go"));
  running.setProcessEnvironment(env);
  running.start(viewer, QStringList());
  ASSERT_TRUE(running.waitForStarted(5000));
  TagScope scope("-netz localhost");
  QString why;
  EXPECT_EQ(write_tag_in_place(viewer, cache_files::kViewerExecutable, -1, &why), -1);
  EXPECT_EQ(why, QStringLiteral("open: ") + QString::fromLocal8Bit(strerror(ETXTBSY)));
  ASSERT_TRUE(writeBytes(dir.filePath("go"), "1"));
  EXPECT_TRUE(running.waitForFinished(20000));
  EXPECT_EQ(readFile(viewer), image);
}

} // namespace
