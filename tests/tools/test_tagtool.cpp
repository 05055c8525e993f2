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
  kit::ChildResult tag(const QString &text) {
    QFile::remove(copy);
    kit::ChildOptions o;
    o.args = QStringList{kit::loaderPath(), copy, text};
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

} // namespace
