#include "config/io/config_ini.h"
#include "config/io/ini_text.h"
#include "core/config_record.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <random>

namespace {

// What QSettings itself makes of the same bytes, for the names the import
// looks up (not empty, no "/" in them).
QMap<QString, QVariant> settingsRead(const QString &file) {
  QSettings s(file, QSettings::IniFormat);
  QMap<QString, QVariant> m;
  for (const QString &k : s.allKeys())
    if (!k.isEmpty() && !k.contains('/'))
      m.insert(k, s.value(k));
  return m;
}

QMap<QString, QVariant> topLevel(const QMap<QString, QVariant> &all) {
  QMap<QString, QVariant> m;
  for (auto it = all.cbegin(); it != all.cend(); ++it)
    if (!it.key().isEmpty() && !it.key().contains('/'))
      m.insert(it.key(), it.value());
  return m;
}

class IniText : public ::testing::Test {
protected:
  // Each input gets a file of its own: QSettings keeps files it has read.
  void agrees(const QByteArray &data) {
    const QString file = dir.filePath(QStringLiteral("in%1.ini").arg(n++));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
    f.close();
    const QMap<QString, QVariant> want = settingsRead(file), got = topLevel(parseIniText(data));
    EXPECT_EQ(got.keys(), want.keys()) << data.toPercentEncoding().constData();
    for (auto it = want.cbegin(); it != want.cend(); ++it)
      EXPECT_EQ(got.value(it.key()), it.value())
          << it.key().toStdString() << " in " << data.toPercentEncoding().constData();
    QFile::remove(file);
  }
  QTemporaryDir dir;
  int n = 0;
};

TEST_F(IniText, ReadsWhatQSettingsReads) {
  const char *cases[] = {
      "",
      "a=1\nb=two\n",
      "[General]\na=1\n[general]\nb=2\n[%General]\nc=3\n[Other]\nd=4\n[General]\na=5\n",
      "a = spaced value \t\nb=\"quoted , kept \"\nc=x, y ,z\nd=\"a\",\"b\"\ne=,\n",
      "a=\\x41\\x4142 \\101\\0 \\n\\t\\\\\\\"\\q\nb=\\x\nc=\\\n",
      "a=1 ; comment\n; whole line\nb=\"in ; quotes\"\n;c=3\n",
      "a=first\\\nsecond\r\nb=two\r\n\r\nc=\"open\nstill\"\nd=4\n",
      "k%41y=1\nk%U00fcy=2\nk%4=3\nk%zz=4\nsl\\ash=5\n",
      "a=@ByteArray(\\0\\xff)\nb=@String(@x)\nc=@@at\nd=@Rect(1 2 3 4)\ne=@Size(5 6)\n"
      "f=@Point(7 8)\ng=@Invalid()\nh=@Rect(1 2)\ni=@x, @@y\nj=@@a, b\n",
      "a=@Variant(\\0\\0\\0\\x43\\x1\\xff\\xff\\0\\0\\x80\\x80\\0\\0\\0\\0)\nb=@Variant(\\xff)\n",
      "\xef\xbb\xbf"
      "a=\xc3\xbc\nb=plain\n",
      "a=\xc3\xbc\xff\n\xe4=latin1\n",
      "[\na=1\n[x\nb=2\n]\nc=3\n=4\n==5\n\"k\"=6\n",
      "a=1\na=2\n  a  =3\n",
      "no equals here\nb=2\n",
      // Escapes: the whole table, ends of hex and octal runs, dropped ones.
      "a=\\a\\b\\f\\v\\?\\'\\r\nb=\\xg\nc=\\8\nd=\\xAf0 \ne=\\777\nf=\\x10041\n",
      "a=x \\t \nb=x \\x20 \nc=x \\40 \nd=x\\,y\n",
      "a=1\\\r\n2\nb=1\\\n\r2\nc=1\\\r\r2\n",
      // Blanks before an escape that ends the value stay.
      "a=x  \\",
      "a=y \\x",
      "a=x \\x20",
      "a=x \\40",
      // Quotes beside plain text and in lists.
      "a=\"x\"  y ,z\nb= \"q\" , \"r\" \nc=\"open, more\nd=1\n",
  };
  for (const char *c : cases)
    agrees(c);

  // A real export of every key.
  const QString exportFile = dir.filePath("export.ini");
  ASSERT_TRUE(saveConfigIni(exportFile));
  QFile f(exportFile);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  agrees(f.readAll());
}

// Stream forms whose counts or fields Qt's reader would trust give no value
// (a list claiming 2^31 - 1 elements used to end the program); the plain
// forms an export writes still read.
TEST_F(IniText, StreamFormsReadOnlyPlainTypes) {
  struct Row {
    const char *text;
    bool read;
  };
  const Row rows[] = {
      {"@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)", false}, // list
      {"@Variant(\\0\\0\\0\\v\\x7f\\xff\\xff\\xff)", false}, // string list
      {"@Variant(\\0\\0\\0\\b\\x7f\\xff\\xff\\xff)", false}, // map
      {"@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x4QFoo)", false},  // named type
      {"@Variant(\\0\\0\\0\\x43\\x93\\xff\\xff\\0\\0\\x80\\x80\\0\\0\\0\\0)",
       false}, // colour model 0x93
      {"@DateTime(\\0\\0\\0\\t\\0\\x7f\\xff\\xff\\xff)", false},
      {"@Variant(\\0\\0\\0\\x43\\x1\\xff\\xff\\0\\0\\x80\\x80\\0\\0\\0\\0)", true},
      {"@Variant(\\0\\0\\0\\x87?\\xc0\\0\\0)", true},    // float 1.5
      {"@Variant(\\0\\0\\0\\n\\0\\0\\0\\x2\\0x)", true}, // string "x"
  };
  for (const Row &r : rows) {
    const QVariant v = parseIniText(QByteArray("v=") + r.text + "\n").value("v");
    EXPECT_EQ(v.isValid(), r.read) << r.text;
  }
  EXPECT_EQ(parseIniText("v=@Variant(\\0\\0\\0\\x87?\\xc0\\0\\0)\n").value("v"), QVariant(1.5f));
}

// Short texts of the characters that matter to the format, many of them.
TEST_F(IniText, AgreesWithQSettingsOnRandomTexts) {
  const QByteArray alphabet = "[]=;\"\\,@ \t\r\nakG%xU0()\xc3\xbc";
  std::mt19937 rng(17);
  for (int i = 0; i < 3000; ++i) {
    QByteArray d;
    const int len = int(rng() % 40);
    for (int j = 0; j < len; ++j)
      d.append(alphabet.at(int(rng() % unsigned(alphabet.size()))));
    agrees(d);
    if (HasFailure())
      break;
  }
}

} // namespace
