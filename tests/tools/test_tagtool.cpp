// The site tool that tags a loader copy, run as a site runs it: it writes
// only tags the loader reads as written, and the loader copy it writes
// carries the tag.
#include "tests/kit/child_process.h"
#include "tests/kit/file_text.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class TagTool : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  kit::ChildResult tag(const QString &text, const QString &source = kit::loaderPath()) {
    QFile::remove(copy);
    kit::ChildOptions o;
    o.args = QStringList{source, copy, text};
    return kit::runChild(kit::buildDir() + "/tools/tagtool", o);
  }
  QTemporaryDir dir;
  const QString copy = dir.filePath("tolvarloader");
};

TEST_F(TagTool, WritesTagsTheLoaderReadsAsWritten) {
  const char *tags[] = {
      "-netz localhost -noiplookup -cachedir /var/tmp/tv -norisport",
      "-netz search",                                  // discovery, not a catalogue name
      "-netz template_https -s 127.0.0.1 -noiplookup", // a prefix entry of the catalogue
      "-netz unknown",                                 // detection's own name is an entry
      "-norisport -x 1 2 3 4 5 6 7",                   // nine words: the viewer's own
      "-netz localhost ",                              // a blank at the end gives no word
      "-cachedir -netz",                               // a value is never an option
  };
  for (const char *t : tags) {
    const kit::ChildResult r = tag(QString::fromUtf8(t));
    ASSERT_TRUE(r.exitedWith(0)) << t << ": " << r.describe().toStdString();
    const QByteArray image = kit::readFile(copy);
    EXPECT_TRUE(image.contains(QByteArray(t) + '\0')) << t;
    EXPECT_EQ(QFileInfo(copy).permissions(), QFileInfo(kit::loaderPath()).permissions());
  }
}

// Each of these would reach every user as something other than written: a
// dropped tail, an empty word, an option with no value, or a network that
// ends every start ("Netzwerk ... unbekannt"). The word is named and no copy
// is written.
TEST_F(TagTool, RefusesTagsTheLoaderWouldNotReadAsWritten) {
  struct Case {
    const char *tag;
    const char *said;
  } cases[] = {
      {"-netz localhost -noiplookup a b c d e f -nogl",
       "word 10 '-nogl' and all behind it would be dropped"},
      {"1 2 3 4 5 6 7 8 9  ", "word 10 '' and all behind it would be dropped"},
      {"-netz localhost  -nogl", "word 3 is empty"},
      {"-netz  localhost", "word 2 is empty"},
      {" -netz localhost", "word 1 is empty"},
      {"-noiplookup -netz", "'-netz' is the last word and has no value"},
      {"-netz localhost -s", "'-s' is the last word and has no value"},
      {"-netz localhost -cachedir", "'-cachedir' is the last word and has no value"},
      {"-netz lokalhost -noiplookup", "the site catalogue has no network 'lokalhost'"},
      {"-netz Localhost", "the site catalogue has no network 'Localhost'"},
      {"-netz localhost -netz lokalhost", "the site catalogue has no network 'lokalhost'"},
  };
  for (const Case &c : cases) {
    const kit::ChildResult r = tag(QString::fromUtf8(c.tag));
    EXPECT_TRUE(r.started && !r.exitedWith(0)) << c.tag << ": " << r.describe().toStdString();
    EXPECT_TRUE(r.err.contains(c.said)) << c.tag << ": " << r.err.constData();
    EXPECT_FALSE(QFileInfo::exists(copy)) << c.tag;
  }
}

// "XTOLVAR" and 43 'X', made here so no test binary carries it.
QByteArray tagMarker() {
  QByteArray m(50, 'X');
  return m.replace(1, 6, "TOLVAR");
}

// A tag that holds the tag marker leaves it inside the tag area, where the
// next marker search finds it and writes there, further on each time and
// at last past the area. Refused with the marker named, nothing written.
TEST_F(TagTool, RefusesATagThatHoldsTheTagMarker) {
  const QString marker = QString::fromLatin1(tagMarker());
  for (const QString &t : {"-netz localhost " + marker, "-netz localhost -norisport " + marker,
                           "-netz localhost -cachedir /var/tmp/" + marker + "/tv"}) {
    const kit::ChildResult r = tag(t);
    EXPECT_TRUE(r.started && !r.exitedWith(0))
        << t.toStdString() << ": " << r.describe().toStdString();
    EXPECT_TRUE(r.err.contains("the tag holds the tag marker '" + tagMarker() + "'"))
        << t.toStdString() << ": " << r.err.constData();
    EXPECT_FALSE(QFileInfo::exists(copy)) << t.toStdString();
  }
}

// A copy tagged so (by a tool that took such a tag) still has the marker,
// inside its tag: it is no untagged copy, and tagging it would write into
// the middle of the old tag.
TEST_F(TagTool, RefusesACopyWhoseTagHoldsTheTagMarker) {
  QByteArray image = kit::readFile(kit::loaderPath());
  const int at = image.indexOf(tagMarker());
  ASSERT_GE(at, 0);
  const QByteArray old = "-netz localhost -noiplookup " + tagMarker();
  image.replace(at, old.size() + 1, QByteArray(old.constData(), old.size() + 1));
  const QString source = dir.filePath("tagged-so");
  QFile f(source);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(image) == image.size());
  f.close();
  const kit::ChildResult r = tag(QStringLiteral("-netz template"), source);
  EXPECT_TRUE(r.started && !r.exitedWith(0)) << r.describe().toStdString();
  EXPECT_TRUE(r.err.contains("lies inside a tag written before")) << r.err.constData();
  EXPECT_FALSE(QFileInfo::exists(copy));
}

} // namespace
