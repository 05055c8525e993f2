/*
 * Tests the check of tar listing lines in two ways: line by line against a table, and end to end
 * with archives packed by the system's tar. The table half feeds each row's raw bytes to
 * unpack::checkListingLine and compares the verdict, the reported size and the exact reason text.
 * The end-to-end half builds one bundle through the shell, packs it in several tar formats,
 * installs each archive into the same cache directory and inspects what arrived. That half runs
 * twice, once in the environment as found and once with LANGUAGE set to German.
 */
#include "loader/cache_dir.h"
#include "loader/tar_listing.h"
#include "tests/kit/loader/staged_install.h"
#include "tests/kit/shell.h"

#include "tests/kit/file_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using unpack::ListingEntry;
using namespace std::string_literals;

namespace {

// Turns a verdict into text so that a failed comparison prints a name and not a number. The switch
// has no default; a value outside the three enumerators falls through to "?", which matches no
// expected name.
const char *entryName(ListingEntry e) {
  switch (e) {
  case ListingEntry::Member:
    return "Member";
  case ListingEntry::MadeDirectory:
    return "MadeDirectory";
  case ListingEntry::Refused:
    return "Refused";
  }
  return "?";
}

// One table row: the raw listing line and what checkListingLine must make of it. The fields are
// filled by position in the table, so their order matters.
struct Line {
  std::string line; // std::string: a row may hold a NUL
  ListingEntry entry;
  // A value of 0 or more must be reported exactly, on refused lines too: the /etc/passwd row still
  // expects 1. A value of -1 means the size is not compared.
  qint64 size;
  std::string why; // empty for an accepted line
};

// Expected size for a number that does not fit: 99999999999999999999 has to come out as the
// largest qint64, neither wrapped nor refused.
constexpr qint64 kHuge = std::numeric_limits<qint64>::max();
// The reasons are compared as whole strings, so these prefixes must match the checker's wording to
// the last blank. Behind this one and kUnclear the whole line is quoted; behind kPath, kOut and
// kHardLink only the member's name.
const std::string kEntry = "Unerlaubter Eintrag im Archiv: ";
const std::string kPath = "Unerlaubter Pfad im Archiv: ";
// For link lines that do not split into exactly one name and one target: no separator, two of
// them, or " -> " on a hard link, which needs " link to ". A regular file named "a -> b" is
// accepted, since only link lines are split.
const std::string kUnclear = "Unklarer Link im Archiv: ";
// A symlink target counts from the directory that holds the link. For kalmiranrt.app/up -> ../..
// the first ".." reaches the archive's root and the second leaves it, so it is refused.
// Contents/Res -> ../Resources only climbs to kalmiranrt.app and is accepted.
const std::string kOut = "Link zeigt aus dem Archiv heraus: ";
// A hard link target is named from the archive's root, not from the link's directory. So "../v" is
// refused although the link itself lies one level down, and the accepted row spells its target out
// from kalmiranrt.app/.
const std::string kHardLink = "Unerlaubter Link im Archiv: ";

// A refused line whose reason quotes it whole.
Line refusedLine(const std::string &prefix, const std::string &line) {
  // The size is -1, so the test does not compare it: many of these lines have no size that could
  // be read, such as the empty line or the device rows with "1,3".
  return {line, ListingEntry::Refused, -1, prefix + line};
}

// Lines as GNU tar 1.34 prints them under the unpack's options, and lines
// it never prints.
std::vector<Line> listingLines() {
  // 24 + 4000 = 4024 bytes. The row using it is accepted, so a long name alone is no reason to
  // refuse; depth is counted in levels, not bytes.
  const std::string longName = "kalmiranrt.app/Contents/" + std::string(4000, 'n');
  // Names of so many levels.
  const auto levels = [](int n, const std::string &part = "d/") {
    std::string name = "kalmiranrt.app/";
    // Starts at 1 because kalmiranrt.app/ is already the first level: levels(3) gives
    // "kalmiranrt.app/d/d/". A part such as "d/./" or "d//" still adds one level.
    for (int i = 1; i < n; ++i)
      name += part;
    return name;
  };
  // These three end in the blank before the name column, so a name can be appended directly. Their
  // sizes are 0, 1 and 0, which the rows built from them must repeat.
  const std::string dir = "drwxr-xr-x 0/0               0 2026-12-17 12:35:36 ";
  const std::string file = "-rw-r--r-- 0/0               1 2026-12-17 12:35:36 ";
  const std::string link = "lrwxrwxrwx 0/0               0 2026-12-17 12:35:36 ";
  // Followed by the member's name without a link target. The limit lies between levels(128),
  // accepted as a directory, and levels(128) + "f", which has 129 levels and is refused. With "./"
  // in front and 127 levels of "d/./", the file "f" is number 128 and still passes.
  const std::string kDeep = "Pfad im Archiv tiefer als 128 Ebenen: ";
  // Each row holds the line, verdict, size and reason. Where several rules could apply, the row
  // also pins which one wins: "../l -> x" and "/tmp/hl link to ..." are refused for their own
  // path, not as links. Fractions of a second may have up to nine digits; the row with ten is
  // refused, as is one with a bare dot. Literals with a NUL inside need the s suffix, or the
  // string would end at the NUL and the row would test a shorter line.
  std::vector<Line> rows = {
      // gnu, oldgnu and ustar: whole seconds.
      {"drwxr-xr-x 0/0               0 2026-12-17 12:35:36 kalmiranrt.app/", ListingEntry::Member,
       0, ""},
      {"-rwxr-xr-x 0/0              17 2026-12-17 12:35:36 "
       "kalmiranrt.app/Contents/MacOS/kalmiranrt",
       ListingEntry::Member, 17, ""},
      {"-rw-r--r-- 0/0         3145728 2026-12-17 12:35:36 kalmiranrt.app/sparse",
       ListingEntry::Member, 3145728, ""},
      {"lrwxrwxrwx 0/0               0 2026-12-17 12:35:36 kalmiranrt.app/Contents/Current -> "
       "MacOS",
       ListingEntry::Member, 0, ""},
      {"lrwxrwxrwx 0/0               0 2026-12-17 12:35:36 kalmiranrt.app/Contents/Res -> "
       "../Resources",
       ListingEntry::Member, 0, ""},
      {"hrwxr-xr-x 0/0               0 2026-12-17 12:35:36 kalmiranrt.app/hard link to "
       "kalmiranrt.app/Contents/MacOS/kalmiranrt",
       ListingEntry::Member, 0, ""},
      {"drwxr-xr-x 0/0               0 2026-12-17 12:35:36 ./", ListingEntry::Member, 0, ""},
      {"-rwsr-sr-t 4294967294/4294967294 5 2026-12-17 12:35:36 kalmiranrt.app/x",
       ListingEntry::Member, 5, ""},
      // pax: nanoseconds, trailing zeros dropped, none when zero.
      {"drwxr-xr-x 0/0               0 2026-12-17 11:15:01.877705525 kalmiranrt.app/",
       ListingEntry::Member, 0, ""},
      {"-rw-r--r-- 0/0               1 1970-01-01 00:00:01.000000001 kalmiranrt.app/a",
       ListingEntry::Member, 1, ""},
      // The time column is as wide as the widest stamp so far.
      {"-rwxr-xr-x 0/0              17 1970-01-01 00:00:05         kalmiranrt.app/hard",
       ListingEntry::Member, 17, ""},
      {"-rw-r--r-- 0/0         3145728 1970-01-01 00:00:01.5       kalmiranrt.app/sparse",
       ListingEntry::Member, 3145728, ""},
      // Years outside four digits, and stamps localtime cannot break down.
      {"-rw-r--r-- 0/0               1 0-12-31 23:59:59 kalmiranrt.app/a", ListingEntry::Member, 1,
       ""},
      {"-rw-r--r-- 0/0               1 10000-01-01 00:00:00 kalmiranrt.app/a", ListingEntry::Member,
       1, ""},
      {"-rw-r--r-- 0/0               1 -3166904-02-24 14:13:20.123 kalmiranrt.app/with blank",
       ListingEntry::Member, 1, ""},
      {"-rw-r--r-- 0/0               1 -2147483648-01-01 00:00:00 kalmiranrt.app/a",
       ListingEntry::Member, 1, ""},
      {"-rwxr-xr-x 0/0              17 99999999999999999.5 "
       "kalmiranrt.app/Contents/MacOS/kalmiranrt",
       ListingEntry::Member, 17, ""},
      {"-rwxr-xr-x 0/0              17 -9223372036854775808 kalmiranrt.app/a", ListingEntry::Member,
       17, ""},
      // Names: blanks, bytes escaped in the C locale, UTF-8 as it is.
      {"-rw-r--r-- 0/0               1 2026-12-17 12:35:36 kalmiranrt.app/with blank",
       ListingEntry::Member, 1, ""},
      {"-rw-r--r-- 0/0               1 2026-12-17 12:35:36 kalmiranrt.app/gr\\303\\274n",
       ListingEntry::Member, 1, ""},
      {"-rw-r--r-- 0/0               1 2026-12-17 12:35:36 kalmiranrt.app/gr\xc3\xbcn",
       ListingEntry::Member, 1, ""},
      {"-rw-r--r-- 0/0               1 2026-12-17 12:35:36 kalmiranrt.app/a -> b",
       ListingEntry::Member, 1, ""},
      {"-rw-r--r-- 0/0               1 2026-12-17 12:35:36 kalmiranrt.app/..x/x..",
       ListingEntry::Member, 1, ""},
      {"-rw-r--r-- 0/0               1 2026-12-17 12:35:36 " + longName, ListingEntry::Member, 1,
       ""},
      // At most 128 levels; "." and empty parts are none.
      {dir + levels(128), ListingEntry::Member, 0, ""},
      {file + levels(128) + "f", ListingEntry::Refused, 1, kDeep + levels(128) + "f"},
      {dir + levels(129), ListingEntry::Refused, 0, kDeep + levels(129)},
      {file + "./" + levels(127, "d/./") + "f", ListingEntry::Member, 1, ""},
      {file + levels(127, "d//") + "f", ListingEntry::Member, 1, ""},
      {link + levels(129) + "l -> x", ListingEntry::Refused, 0, kDeep + levels(129) + "l"},
      // A size past qint64 is as good as endless: the byte bound stops it.
      {"-rw-r--r-- 0/0 99999999999999999999 2026-12-17 12:35:36 kalmiranrt.app/a",
       ListingEntry::Member, kHuge, ""},
      // Directories tar makes for a member whose parents the archive lacks.
      {"drwxr-xr-x                     Creating directory: kalmiranrt.app",
       ListingEntry::MadeDirectory, 0, ""},
      {"drwxr-xr-x                               Creating directory: kalmiranrt.app/Contents",
       ListingEntry::MadeDirectory, 0, ""},

      // Paths out of the tree, wherever the name column starts.
      {"-rw-r--r-- 0/0               1 2026-12-17 12:35:36 /etc/passwd", ListingEntry::Refused, 1,
       kPath + "/etc/passwd"},
      {"-rw-r--r-- 0/0               1 1970-01-01 00:00:05         /etc/passwd",
       ListingEntry::Refused, 1, kPath + "/etc/passwd"},
      {"-rw-r--r-- 0/0               1 2026-12-17 12:35:36 kalmiranrt.app/../../x",
       ListingEntry::Refused, 1, kPath + "kalmiranrt.app/../../x"},
      {"-rw-r--r-- 0/0               1 2026-12-17 11:15:01.877705525 ../x", ListingEntry::Refused,
       1, kPath + "../x"},
      {"-rw-r--r-- 0/0               1 1970-01-01 00:00:01.5       ..", ListingEntry::Refused, 1,
       kPath + ".."},
      {"-rw-r--r-- 0/0               1 99999999999999999 ../x", ListingEntry::Refused, 1,
       kPath + "../x"},
      {"lrwxrwxrwx 0/0               0 2026-12-17 12:35:36 ../l -> x", ListingEntry::Refused, 0,
       kPath + "../l"},
      {"hrw-r--r-- 0/0               0 2026-12-17 12:35:36 /tmp/hl link to kalmiranrt.app/x",
       ListingEntry::Refused, 0, kPath + "/tmp/hl"},
      // Links that leave it.
      {"lrwxrwxrwx 0/0               0 2026-12-17 12:35:36 kalmiranrt.app/etc -> /etc",
       ListingEntry::Refused, 0, kOut + "kalmiranrt.app/etc"},
      {"lrwxrwxrwx 0/0               0 2026-12-17 12:35:36 kalmiranrt.app/up -> ../../..",
       ListingEntry::Refused, 0, kOut + "kalmiranrt.app/up"},
      {"lrwxrwxrwx 0/0               0 2026-12-17 11:15:01.5 kalmiranrt.app/up -> ../..",
       ListingEntry::Refused, 0, kOut + "kalmiranrt.app/up"},
      {"hrw-r--r-- 0/0               0 2026-12-17 12:35:36 kalmiranrt.app/hv link to /etc/shadow",
       ListingEntry::Refused, 0, kHardLink + "kalmiranrt.app/hv"},
      {"hrw-r--r-- 0/0               0 2026-12-17 12:35:36.25 kalmiranrt.app/hv link to ../v",
       ListingEntry::Refused, 0, kHardLink + "kalmiranrt.app/hv"},
      // Links whose name and target cannot be told apart.
      refusedLine(kUnclear, "lrwxrwxrwx 0/0               0 2026-12-17 12:35:36 kalmiranrt.app/a "
                            "-> b -> with blank"),
      refusedLine(kUnclear, "lrwxrwxrwx 0/0               0 2026-12-17 12:35:36 kalmiranrt.app/a"),
      refusedLine(kUnclear, "hrw-r--r-- 0/0               0 2026-12-17 12:35:36 kalmiranrt.app/a "
                            "link to b link to c"),
      refusedLine(kUnclear,
                  "hrw-r--r-- 0/0               0 2026-12-17 12:35:36 kalmiranrt.app/a -> b"),
      // Types the viewer is not made of.
      refusedLine(kEntry, "crw-r--r-- 0/0             1,3 2026-12-17 12:35:36 kalmiranrt.app/null"),
      refusedLine(kEntry, "brw-rw---- 0/0             8,0 2026-12-17 12:35:36 kalmiranrt.app/sda"),
      refusedLine(kEntry, "prw-r--r-- 0/0               0 2026-12-17 12:35:36 kalmiranrt.app/fifo"),
      refusedLine(kEntry, "Crw-r--r-- 0/0               1 2026-12-17 12:35:36 kalmiranrt.app/c"),
      refusedLine(kEntry, "V--------- 0/0               0 2026-12-17 12:35:36 label--Volume "
                          "Header--"),
      refusedLine(kEntry, "?rw-r--r-- 0/0               1 2026-12-17 12:35:36 kalmiranrt.app/x "
                          "unknown file type 'X'"),
      // Fields missing, short or odd.
      refusedLine(kEntry, ""),
      refusedLine(kEntry, "-rw-r--r-- 0/0               1 2026-12-17 12:35:36"),
      refusedLine(kEntry, "-rw-r--r-- 0/0               1 2026-12-17 12:35:36 "),
      refusedLine(kEntry, "-rw-r--r-- 0/0               1 2026-12-17 kalmiranrt.app/x"),
      refusedLine(kEntry, "-rw-r--r-- 0/0 2026-12-17 12:35:36 kalmiranrt.app/x"),
      refusedLine(kEntry, "-rw-r--r-- 1 2026-12-17 12:35:36 kalmiranrt.app/x"),
      refusedLine(kEntry, "-rw-r--r-- 0/0 -1 2026-12-17 12:35:36 kalmiranrt.app/x"),
      refusedLine(kEntry, "-rw-r--r- 0/0               1 2026-12-17 12:35:36 kalmiranrt.app/x"),
      refusedLine(kEntry, "-rw-r--r--- 0/0              1 2026-12-17 12:35:36 kalmiranrt.app/x"),
      refusedLine(kEntry, "-rw-r--r-- 0/0               1 2026-12-17  12:35:36 kalmiranrt.app/x"),
      refusedLine(kEntry, "-rw-r--r-- 0/0               1 2026-12-17 12:35:36. kalmiranrt.app/x"),
      refusedLine(kEntry, "-rw-r--r-- 0/0               1 2026-12-17 12:35:36.1234567890 x"),
      refusedLine(kEntry, "-rw-r--r-- 0/0               1 2026-1-17 12:35:36 kalmiranrt.app/x"),
      refusedLine(kEntry, "-rw-r--r-- 0/0               1 1.2.3 kalmiranrt.app/x"),
      refusedLine(kEntry, " -rw-r--r-- 0/0              1 2026-12-17 12:35:36 kalmiranrt.app/x"),
      refusedLine(kEntry, std::string(70000, 'x')),
      refusedLine(kEntry, "drwxr-xr-x- Creating directory: kalmiranrt.app"),
      refusedLine(kEntry, "drwxr-xr-x Creating directory:kalmiranrt.app"),
      // NUL and control bytes: tar escapes them all under --quoting-style=escape.
      refusedLine(kEntry, "-rw-r--r-- 0/0               1 2026-12-17 12:35:36 kalmiranrt.app/x\0/"
                          "../../etc"s),
      refusedLine(kEntry, "-rw-r--r-- 0/0               1 2026-12-17 12:35:36 kalmiranrt.app/x\r"),
      refusedLine(kEntry, "-rw-r--r--\t0/0\t1\t2026-12-17\t12:35:36\tkalmiranrt.app/x"),
      refusedLine(kEntry, "-rw-r--r-- 0/0               1 2026-12-17 12:35:36 \x1b[2Jkalmiranrt"),
      refusedLine(kEntry, "-rw-r--r-- 0/0               1 2026-12-17 12:35:36 kalmiranrt.app/\x7f"),
      refusedLine(kEntry, "drwxr-xr-x\0                    Creating directory: kalmiranrt.app"s),
  };
  return rows;
}

TEST(TarListing, LinesAcceptedAndRefused) {
  for (const Line &row : listingLines()) {
    // Rows reach 70000 bytes; cutting the trace at 200 keeps a failure message readable.
    SCOPED_TRACE(row.line.size() > 200 ? row.line.substr(0, 200) + "..." : row.line);
    // Converts by length, so an embedded NUL and what follows it reach the checker.
    const QByteArray raw = QByteArray::fromStdString(row.line);
    // Starts at a value no row expects, so a checker that leaves the size untouched fails every
    // row whose size is compared.
    qint64 size = -2;
    QString why;
    const ListingEntry got = unpack::checkListingLine(raw, &size, &why);
    EXPECT_STREQ(entryName(got), entryName(row.entry));
    // Compared for accepted rows too, where the reason must stay empty. Both sides carry their
    // length, so a reason quoting a line with a NUL must hold the part behind it as well.
    EXPECT_EQ(why.toStdString(), row.why);
    if (row.size >= 0) {
      EXPECT_EQ(size, row.size);
    }
  }
}

using kit::shell;

// A name > 100 bytes whose last part fits ustar's name field and the rest its
// prefix, and a symlink target > 100 bytes to it.
const QString kLongDir = QStringLiteral("kalmiranrt.app/Contents/Resources/") + QString(60, 'd');
// 94 bytes of directory, a slash and 60 of file name make 155. ustar can split this at the slash
// into a prefix of 94 and a name of 60. These constants build on each other and are initialised in
// the order they stand here.
const QString kLongFile = kLongDir + QLatin1Char('/') + QString(60, 'f');
// Relative to kalmiranrt.app/Contents, where longlink is created, so it resolves to kLongFile. It
// is 10 + 60 + 1 + 60 = 131 bytes long, too much for the 100 bytes of a tar header's link name
// field.
const QString kLongTarget =
    QStringLiteral("Resources/") + QString(60, 'd') + QLatin1Char('/') + QString(60, 'f');

// The bundle in src/b: the viewer, a hard link to it, a sparse file, a long
// name, a symlink, names with a blank and with a non-ASCII byte, and times
// with nanoseconds.
const char kBundle[] =
    "rm -rf b && mkdir -p b/kalmiranrt.app/Contents/MacOS \"b/$LD\" && cd b && "
    "printf '#!/bin/sh\\necho new\\n' > kalmiranrt.app/Contents/MacOS/kalmiranrt && "
    "chmod 755 kalmiranrt.app/Contents/MacOS/kalmiranrt && "
    "ln kalmiranrt.app/Contents/MacOS/kalmiranrt kalmiranrt.app/Contents/hard && "
    "truncate -s 3145728 kalmiranrt.app/Contents/sparse && "
    "printf x | dd of=kalmiranrt.app/Contents/sparse bs=1 seek=1000000 conv=notrunc 2>/dev/null && "
    "printf long > \"$LF\" && "
    "ln -s MacOS kalmiranrt.app/Contents/Current && "
    "printf blank > 'kalmiranrt.app/Contents/with blank' && "
    "printf umlaut > \"kalmiranrt.app/Contents/$(printf 'gr\\303\\274n')\" && "
    "find kalmiranrt.app -exec touch -h -d '2026-12-17 11:15:01.877705525' {} +";

// One way of packing the bundle. The name also labels failures and becomes part of the installed
// version, so it must differ from row to row.
struct Format {
  const char *name;
  const char *pack; // run in src/b, writes ../a.tar
  bool longTarget;  // the format holds a symlink target > 100 bytes
};

// ustar packs without -S, so its sparse file is stored as 3145728 plain bytes. The odd times row
// first packs Contents/MacOS, whose parents are not yet in the archive, and at the end appends the
// whole tree, so some members occur twice and the install has to cope. Appending with -r needs an
// uncompressed archive, which is why bzip2 runs only after the pack command.
const Format kFormats[] = {
    {"gnu", "tar --format=gnu --sort=name -cSf ../a.tar kalmiranrt.app", true},
    {"oldgnu", "tar --format=oldgnu --sort=name -cSf ../a.tar kalmiranrt.app", true},
    {"ustar", "tar --format=ustar --sort=name -cf ../a.tar kalmiranrt.app", false},
    // Sparse members in the form 1.0, tar's default.
    {"posix", "tar --format=posix --sort=name -cSf ../a.tar kalmiranrt.app", true},
    {"pax sparse 0.0",
     "tar --format=pax --sparse-version=0.0 --sort=name -cSf ../a.tar "
     "kalmiranrt.app",
     true},
    {"pax sparse 0.1",
     "tar --format=pax --sparse-version=0.1 --sort=name -cSf ../a.tar "
     "kalmiranrt.app",
     true},
    // The widest stamps first (a year before 0 with nanoseconds, then one
    // localtime cannot break down), so the time column is padded for every
    // member after them.
    {"pax odd times",
     "tar --format=pax --mtime=@-100000000000000.123456789 -cf ../a.tar "
     "kalmiranrt.app/Contents/MacOS && tar --format=pax --mtime=@99999999999999999.5 -rf ../a.tar "
     "'kalmiranrt.app/Contents/with blank' && "
     "tar --format=pax --sort=name -rSf ../a.tar kalmiranrt.app",
     true},
};

// Gives the target as stored, without resolving it. readlink writes no terminating NUL, so the
// length must come from its return value. A failure, such as a path that is no symlink, gives a
// null string, which equals none of the expected targets.
QString readLink(const QString &path) {
  char buf[4096];
  const ssize_t n = readlink(QFile::encodeName(path).constData(), buf, sizeof buf);
  return n < 0 ? QString() : QFile::decodeName(QByteArray(buf, int(n)));
}

// Uses lstat so that a symlink to the viewer would show its own inode and not pass for a hard
// link. 0 means the call failed; two missing paths would compare equal, so the caller also checks
// that the viewer exists.
ino_t inode(const QString &path) {
  struct stat st;
  return lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Returns void because the ASSERT macros leave the function with a plain return. The cache is
// shared by all formats, so from the second round on each install goes over the one before it. The
// temporary directory is removed on every way out.
void expectEveryFormatInstalls() {
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());
  const QString cache = work.filePath("cache"), src = work.filePath("src");
  ASSERT_TRUE(QDir().mkpath(cache));
  ASSERT_TRUE(QDir().mkpath(src));
  const QDir live(cache);
  for (const Format &f : kFormats) {
    SCOPED_TRACE(f.name);
    const QString target = f.longTarget ? kLongTarget : QStringLiteral("MacOS/kalmiranrt");
    // LD and LF are set as variables of the same shell, which kBundle then expands. kBundle
    // changes into b, so the link and pack commands run there and "../a.tar" lands in src. The
    // link comes after kBundle's touch, so it keeps the time of the run. All five values go into
    // one arg() call, which replaces the markers in a single pass and does not search the inserted
    // text for more.
    shell(src,
          QStringLiteral("LD='%1' LF='%2' && %3 && ln -s '%4' kalmiranrt.app/Contents/longlink && "
                         "%5 && bzip2 -c ../a.tar > ../a.tar.bz2")
              .arg(kLongDir, kLongFile, QString::fromLatin1(kBundle), target,
                   QString::fromLatin1(f.pack)));
    // A fatal failure inside a called function only returns from that function. Without this check
    // the loop would go on to install a missing archive or the one left by the previous format.
    if (testing::Test::HasFatalFailure())
      return;
    // Differs for each format, for example "2-gnu" and then "2-oldgnu", so the version read back
    // below cannot be left over from the round before.
    const QByteArray version = QByteArray("2-") + f.name;
    QString error;
    const bool installed = kit::unpackAndInstall(kit::readFile(QDir(src).filePath("a.tar.bz2")),
                                                 cache, version, &error);
    EXPECT_TRUE(installed) << error.toStdString();
    // The checks below would only repeat the failure or look at the previous format's files; the
    // remaining formats still get their turn.
    if (!installed)
      continue;
    EXPECT_EQ(kit::readFile(live.filePath(cache_files::kVersionFile)), version);
    const QString viewer = live.filePath(cache_files::kViewerExecutable);
    EXPECT_TRUE(kit::readFile(viewer).contains("echo new"));
    EXPECT_TRUE(QFileInfo(viewer).isExecutable());
    // The same inode shows that the hard link arrived as a link and not as a second copy.
    EXPECT_EQ(inode(live.filePath("kalmiranrt.app/Contents/hard")), inode(viewer));
    const QByteArray sparse = kit::readFile(live.filePath("kalmiranrt.app/Contents/sparse"));
    // The full length and the place of the first x show that the holes were put back: kBundle
    // stretches the file to 3145728 bytes and writes its single x at offset 1000000.
    EXPECT_EQ(sparse.size(), 3145728);
    EXPECT_EQ(sparse.indexOf('x'), 1000000);
    EXPECT_EQ(kit::readFile(live.filePath(kLongFile)), "long");
    EXPECT_EQ(readLink(live.filePath("kalmiranrt.app/Contents/Current")), "MacOS");
    EXPECT_EQ(readLink(live.filePath("kalmiranrt.app/Contents/longlink")), target);
    // Reads through the link, so its target must exist in the installed tree: the long file, or
    // for ustar the viewer. Both have content.
    EXPECT_FALSE(kit::readFile(live.filePath("kalmiranrt.app/Contents/longlink")).isEmpty());
    EXPECT_EQ(kit::readFile(live.filePath("kalmiranrt.app/Contents/with blank")), "blank");
    // The bytes c3 bc are the same two that kBundle writes as octal 303 274, so the name must
    // arrive unescaped and unchanged.
    EXPECT_EQ(
        kit::readFile(live.filePath(QString::fromUtf8("kalmiranrt.app/Contents/gr\xc3\xbcn"))),
        "umlaut");
  }
}

TEST(TarListing, EveryFormatGnuTarWritesInstalls) { expectEveryFormatInstalls(); }

// On a German desktop tar would say "Verknüpfung zu" and "Erzeuge
// Verzeichnis:": the listing is read in tar's own words all the same.
TEST(TarListing, EveryFormatInstallsUnderAGermanDesktop) {
  // A null result means the variable was not set, which differs from set but empty; the two are
  // told apart when it is put back.
  const QByteArray language = qgetenv("LANGUAGE");
  // gettext takes its message languages from LANGUAGE ahead of the locale's own, except in the C
  // locale. Processes started from here on inherit it.
  qputenv("LANGUAGE", "de");
  expectEveryFormatInstalls();
  // Reached even when an ASSERT in the helper fails, since that only leaves the helper. Otherwise
  // the German setting would carry over into tests that run later in this process.
  if (language.isNull())
    qunsetenv("LANGUAGE");
  else
    qputenv("LANGUAGE", language);
}

} // namespace
