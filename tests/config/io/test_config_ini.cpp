/*
 * Exercises saveConfigIni and loadConfigIni against the global cfg keys, covering round trips,
 * value conversion, file modes, links, full disks, a file replaced during import, and malformed
 * input. Tests typically move the keys off their defaults, run an export or import, and then look
 * at the keys through snapshot or at the file through a separate QSettings. Cases that depend on
 * file permissions are plain functions returning a list of failures, so that asRootAndAsNobody can
 * run them in this process and, under root, again in a child without privileges. The keys are
 * process-wide and the fixture does not reset them, so a test must set the values it relies on.
 */
#include "config/io/config_ini.h"
#include "core/config_record.h"
#include "core/settings.h"
#include "tests/kit/child_process.h"
#include "tests/kit/scratch_home.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <thread>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using cfg::KeyType;

namespace {

// Every key's value, text sets sorted (their order carries no meaning).
QVariantList snapshot() {
  QVariantList all;
  // The result follows keyTable() order, so index i in two snapshots is the same key; callers
  // compare by index and look up keyTable()[i] for the name.
  for (const cfg::KeyInfo &k : cfg::keyTable()) {
    QVariant v = cfg::keyValue(k);
    if (k.type == KeyType::StringSet) {
      QStringList l = v.toStringList();
      l.sort();
      v = l;
    }
    all << v;
  }
  return all;
}

// A value for every key that differs from its default and exercises the
// file's escaping: separators, quotes, "@", blanks at the ends, control and
// non-ASCII characters.
void setDistinctValues() {
  for (const cfg::KeyInfo &k : cfg::keyTable()) {
    // Values are derived from the key's order, so that an import storing one key's value under
    // another is likely to show up in the comparison.
    const int n = k.order;
    void *p = k.storage;
    switch (k.type) {
    case KeyType::Bool:
      *static_cast<bool *>(p) = !k.builtinDefault().toBool();
      break;
    // The sign alternates to cover negative numbers: n = 3 gives -3000009 and n = 4 gives 4000012.
    // The product fits a 32-bit int up to n = 2147.
    case KeyType::Int:
      *static_cast<int *>(p) = (n % 2 ? -1 : 1) * (n * 1000003);
      break;
    // Runs from -100 down to -119, which stays inside the int8_t range.
    case KeyType::SmallInt:
      *static_cast<int8_t *>(p) = int8_t(-100 - n % 20);
      break;
    // Neither 0.1 nor most thirds have an exact binary form, so a file that drops digits of a
    // float or double fails the round trip.
    case KeyType::Float:
      *static_cast<float *>(p) = float(n) + 0.1f;
      break;
    case KeyType::Double:
      *static_cast<double *>(p) = n / 3.0;
      break;
    // Orders divisible by 3 end in "@tail" instead of a blank, and those divisible by 5 start with
    // "@". Order 15 gets both, order 1 neither.
    case KeyType::String:
      *static_cast<QString *>(p) =
          QStringLiteral(" v%1 a,b;c=d \"q\" \\ #x\t\n\u00fc\u20ac ").arg(n) +
          (n % 3 ? "" : "@tail");
      // A leading "@" marks typed values such as @ByteArray(...) in QSettings' ini format, so a
      // text that really starts with one has to be escaped on writing and restored on reading.
      if (n % 5 == 0)
        static_cast<QString *>(p)->prepend('@');
      break;
    // Holds all 256 byte values once, rotated by n, so zero bytes and bytes above 127 must
    // survive. Order 3 starts at byte 3 and ends at byte 2.
    case KeyType::Bytes: {
      QByteArray b;
      for (int i = 0; i < 256; ++i)
        b.append(char((i + n) & 0xff));
      *static_cast<QByteArray *>(p) = b;
      break;
    }
    // The element with a comma must not be split in two, and the empty element must not vanish.
    case KeyType::StringSet:
      *static_cast<QSet<QString> *>(p) = {QStringLiteral("s%1").arg(n), "a,b", "", " x ", "\u00fc"};
      break;
    // The tag is left alone here; tests that care about it set cfg::config_tagging themselves.
    case KeyType::Tag:
      break;
    // The alpha of 99 shows whether transparency is kept along with the three colour parts.
    case KeyType::Color:
      *static_cast<QColor *>(p) = QColor(n % 256, 17, 200, 99);
      break;
    case KeyType::List:
      for (int i = 0; i < k.listSize; ++i) {
        // Bool elements are the inverse of their own default, element by element. Int elements
        // depend on key and position: order 2, element 1 gives -(2 * 10 + 1) * 1001 = -21021, so
        // swapped elements are noticed.
        if (k.listElement == KeyType::Bool)
          static_cast<bool *>(p)[i] = !k.builtinDefault().toList().at(i).toBool();
        else
          static_cast<int *>(p)[i] = -(n * 10 + i) * 1001;
      }
      break;
    }
  }
}

// Where a table of file cases runs: a scratch directory, and a small file
// system that is full (empty when none could be mounted here).
struct Place {
  QString dir, full;
};

QString modeText(const QString &p) {
  // lstat looks at the path itself, so a symlink is not followed. The text is octal without a
  // leading zero, such as "600", and a failed lookup gives a word that equals no mode.
  struct stat st;
  if (::lstat(QFile::encodeName(p).constData(), &st) != 0)
    return "missing";
  return QString::number(st.st_mode & 07777, 8);
}

QStringList entries(const QString &dir) {
  // Hidden and System bring in dot files, fifos and dangling links, so comparing the whole listing
  // also catches a temporary file left behind.
  QStringList l =
      QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System);
  l.sort();
  return l;
}

QByteArray bytesOf(const QString &p) {
  QFile f(p);
  // The marker keeps a file that cannot be opened apart from an empty one.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Collects "case: what" for every check that does not hold.
struct Checks {
  QStringList failures;
  QString name;
  // Records a mismatch and carries on, rather than using a GoogleTest assertion, because the same
  // checks run in a child process that reports only through stderr and its exit code. Set name
  // before the first check of a case. Both operands must convert to QVariant for the message.
  template <class A, class B> void eq(const A &got, const B &want, const char *what) {
    if (!(got == want))
      failures << QStringLiteral("%1: %2: got %3, want %4")
                      .arg(name, QLatin1String(what), QVariant(got).toString(),
                           QVariant(want).toString());
  }
};

// A tmpfs of 64 KiB at dir, owned by uid, filled to the last byte.
QString mountFull(const QString &dir, uid_t uid) {
  // The process gets its own mount namespace, and making every mount in it private keeps the new
  // tmpfs from spreading to the rest of the system. Without the needed privilege this fails and
  // the empty result makes callers skip the full-disk cases. The tmpfs is still empty on return;
  // the caller adds its files and then calls fill.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
    return QString();
  QDir().mkpath(dir);
  const QByteArray opts =
      "size=64k,mode=0700,uid=" + QByteArray::number(uid) + ",gid=" + QByteArray::number(uid);
  if (::mount("tolvar-test", QFile::encodeName(dir).constData(), "tmpfs", 0, opts.constData()))
    return QString();
  return dir;
}

void fill(const QString &dir) {
  QFile f(dir + "/filler");
  f.open(QIODevice::WriteOnly);
  const QByteArray block(4096, 'f');
  // QFile buffers writes, so only the flush shows that the disk took the block. When 4096 bytes no
  // longer fit, the second loop uses up the rest byte by byte.
  while (f.write(block) == block.size() && f.flush()) {
  }
  const QByteArray small(1, 'f');
  while (f.write(small) == 1 && f.flush()) {
  }
}

// Each case works in its own subdirectory, so its listing shows just what that export left there.
// The root argument changes only the expectations for the read-only file.
QStringList exportCases(const Place &at, bool root) {
  Checks c;
  resetConfigDefaults();
  // The marker that the exported lambda looks for in the written file.
  cfg::work_offline = 2;
  cfg::winscribe_password = "secret";
  auto dirFor = [&](const char *name) {
    c.name = QLatin1String(name);
    const QString d = at.dir + "/" + name;
    QDir().mkpath(d);
    return d;
  };
  // Set by the first case and needed by "nearlyfull" to prove that the remaining room is too
  // small, so the normal export has to run before it.
  qint64 exportSize = 0;
  // A file that is missing or still holds "old" has no such entry and reads as 0, hence false.
  auto exported = [](const QString &p) {
    return QSettings(p, QSettings::IniFormat).value("work_offline").toInt() == 2;
  };
  {
    const QString d = dirFor("normal"), t = d + "/all.ini";
    c.eq(saveConfigIni(t), true, "result");
    exportSize = QFileInfo(t).size();
    c.eq(modeText(t), QString("600"), "mode");
    c.eq(exported(t), true, "exported");
    c.eq(entries(d), QStringList{"all.ini"}, "entries");
  }
  {
    const QString d = dirFor("existing0644"), t = d + "/all.ini";
    kit::ScratchHome::writeFile(t, "[General]\nforeign=1\n[Other]\nx=2\n");
    ::chmod(QFile::encodeName(t).constData(), 0644);
    c.eq(saveConfigIni(t), true, "result");
    c.eq(modeText(t), QString("600"), "mode");
    c.eq(exported(t), true, "exported");
    QSettings kept(t, QSettings::IniFormat);
    // Joins the two kept values, "1" from foreign and "2" from Other/x, so losing either one
    // changes the text.
    c.eq(kept.value("foreign").toString() + kept.value("Other/x").toString(), QString("12"),
         "other entries");
    c.eq(entries(d), QStringList{"all.ini"}, "entries");
  }
  {
    // Root may write anything; a user's read-only file stays as it is.
    const QString d = dirFor("readonly"), t = d + "/all.ini";
    kit::ScratchHome::writeFile(t, "old");
    ::chmod(QFile::encodeName(t).constData(), 0400);
    c.eq(saveConfigIni(t), root, "result");
    c.eq(modeText(t), QString(root ? "600" : "400"), "mode");
    // Mode 0400 still lets the owner read, so the bytes can be compared as an ordinary user too.
    c.eq(bytesOf(t) == "old", !root, "bytes kept");
    c.eq(entries(d), QStringList{"all.ini"}, "entries");
  }
  {
    const QString d = dirFor("symlink"), t = d + "/all.ini", real = d + "/real.ini";
    kit::ScratchHome::writeFile(real, "old");
    ::chmod(QFile::encodeName(real).constData(), 0644);
    QFile::link(real, t);
    // An export onto a link is refused: the link is neither followed nor replaced by a regular
    // file, and the file behind it keeps its bytes and mode.
    c.eq(saveConfigIni(t), false, "result");
    c.eq(QFileInfo(t).isSymLink(), true, "still a link");
    c.eq(bytesOf(real), QByteArray("old"), "link target bytes");
    c.eq(modeText(real), QString("644"), "link target mode");
    c.eq(entries(d), (QStringList{"all.ini", "real.ini"}), "entries");
  }
  {
    const QString d = dirFor("directory"), t = d + "/all.ini";
    QDir().mkpath(t);
    c.eq(saveConfigIni(t), false, "result");
    c.eq(entries(d), QStringList{"all.ini"}, "entries");
  }
  {
    const QString d = dirFor("missingparent");
    // The export does not create missing directories; the empty listing below confirms it.
    c.eq(saveConfigIni(d + "/no/all.ini"), false, "result");
    c.eq(entries(d), QStringList(), "entries");
  }
  if (!at.full.isEmpty()) {
    c.name = "fulldisk";
    const QString t = at.full + "/all.ini";
    // Confirms that the old content was in place before the export, otherwise "bytes kept" below
    // would prove nothing.
    c.eq(bytesOf(t), QByteArray("old"), "set up");
    c.eq(saveConfigIni(t), false, "result");
    c.eq(bytesOf(t), QByteArray("old"), "bytes kept");
    c.eq(modeText(t), QString("600"), "mode");
    c.eq(entries(at.full), (QStringList{"all.ini", "filler"}), "entries");

    // Room for the new file's first page but not for the whole export: the
    // settings writer's own failure comes back as false.
    c.name = "nearlyfull";
    const QString fresh = at.full + "/fresh.ini";
    QFile filler(at.full + "/filler");
    // Takes 4096 bytes off the filler, which frees one page on a system with 4 KiB pages; max
    // keeps the new size from going negative.
    c.eq(filler.resize(std::max<qint64>(0, filler.size() - 4096)), true, "room made");
    struct statvfs fs;
    ::statvfs(QFile::encodeName(at.full).constData(), &fs);
    const qint64 room = qint64(fs.f_bavail) * qint64(fs.f_frsize);
    // Guards the premise of the case: with no room at all, or with enough for the whole export,
    // the failure being tested would not be a write that stops part way.
    c.eq(room > 0 && room < exportSize, true,
         QStringLiteral("room %1 for an export of %2")
             .arg(room)
             .arg(exportSize)
             .toLatin1()
             .constData());
    c.eq(saveConfigIni(fresh), false, "result");
    c.eq(QFileInfo::exists(fresh), false, "no file");
    c.eq(entries(at.full), (QStringList{"all.ini", "filler"}), "entries");
    // Leaves the file system full again, as it was on entry.
    fill(at.full);
  }
  return c.failures;
}

QStringList importCases(const Place &at, bool root) {
  Checks c;
  const QString good = at.dir + "/good.ini";
  kit::ScratchHome::writeFile(good, "[General]\nwork_offline=2\nlupengroesse=7\n");
  // Gives every key and the tag a known value, tries a file that must be refused, and expects
  // false with nothing altered. This differs from a missing file, which counts as success and
  // resets the keys to their defaults.
  auto unchanged = [&](const QString &file, const char *name) {
    c.name = QLatin1String(name);
    setDistinctValues();
    char tag[] = "-netz a";
    cfg::config_tagging = tag;
    const QVariantList before = snapshot();
    c.eq(loadConfigIni(file), false, "result");
    // Compares addresses, so the pointer itself must have been left alone, not just the text.
    c.eq(cfg::config_tagging == tag, true, "tag kept");
    c.eq(snapshot() == before, true, "keys unchanged");
  };
  const QString fifo = at.dir + "/fifo";
  ::mkfifo(QFile::encodeName(fifo).constData(), 0600);
  // Nothing opens the fifo for writing, so an ordinary blocking open for reading would hang here
  // instead of failing.
  unchanged(fifo, "fifo");
  unchanged(at.dir, "directory");
  const QString link = at.dir + "/link.ini";
  // The link leads to a valid file, so the refusal can only come from its being a link.
  QFile::link(good, link);
  unchanged(link, "symlink");
  QByteArray big = "[General]\nwork_offline=2\n";
  // The valid start is 25 bytes long, and the padding brings the total to kMaxConfigIniSize + 1.
  // The semicolons form one comment line, so size is the only ground for refusal, and chopping one
  // byte later gives a file exactly at the bound.
  big.append(QByteArray(int(kMaxConfigIniSize) + 1 - big.size(), ';'));
  kit::ScratchHome::writeFile(at.dir + "/big.ini", big);
  unchanged(at.dir + "/big.ini", "over the bound by one byte");
  if (!root) {
    const QString secret = at.dir + "/unreadable.ini";
    kit::ScratchHome::writeFile(secret, "[General]\nwork_offline=2\n");
    ::chmod(QFile::encodeName(secret).constData(), 0);
    unchanged(secret, "unreadable");
  }

  // Exactly at the bound is read.
  big.chop(1);
  kit::ScratchHome::writeFile(at.dir + "/bound.ini", big);
  c.name = "at the bound";
  setDistinctValues();
  c.eq(loadConfigIni(at.dir + "/bound.ini"), true, "result");
  c.eq(cfg::work_offline, 2, "work_offline");

  // A full temporary directory does not matter: nothing is copied there.
  if (!at.full.isEmpty()) {
    c.name = "full TMPDIR";
    const QByteArray old = qgetenv("TMPDIR");
    // Qt takes its temporary directory from TMPDIR, so an import that made a copy there would hit
    // the full file system and fail.
    qputenv("TMPDIR", QFile::encodeName(at.full));
    setDistinctValues();
    c.eq(loadConfigIni(good), true, "result");
    c.eq(cfg::work_offline, 2, "work_offline");
    c.eq(cfg::lupengroesse, 7, "lupengroesse");
    qputenv("TMPDIR", old);
  }
  return c.failures;
}

// Runs the cases as this process's user and, when that is root, once more
// in a child that has become nobody: file modes mean nothing to root.
void asRootAndAsNobody(const std::function<QStringList(const Place &, bool)> &cases) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const bool root = ::geteuid() == 0;
  // The usual nobody id on Linux, used here as both user and group id.
  const uid_t nobody = 65534;
  Place mine{tmp.filePath("mine"), QString()}, theirs{tmp.filePath("theirs"), QString()};
  QDir().mkpath(mine.dir);
  QDir().mkpath(theirs.dir);
  // QTemporaryDir creates its directory for the owner alone, so it is opened to 0755 to let nobody
  // reach the subdirectory that is handed over below.
  if (root) {
    ::chmod(QFile::encodeName(tmp.path()).constData(), 0755);
    ::chown(QFile::encodeName(theirs.dir).constData(), nobody, nobody);
    mine.full = mountFull(tmp.filePath("full-mine"), 0);
    theirs.full = mine.full.isEmpty() ? QString() : mountFull(tmp.filePath("full-theirs"), nobody);
  }
  for (const Place *p : {&mine, &theirs}) {
    if (p->full.isEmpty())
      continue;
    // The old target has to be written before fill, since afterwards there is no space left for
    // it.
    kit::ScratchHome::writeFile(p->full + "/all.ini", "old");
    ::chmod(QFile::encodeName(p->full + "/all.ini").constData(), 0600);
    if (p == &theirs)
      ::chown(QFile::encodeName(p->full + "/all.ini").constData(), nobody, nobody);
    fill(p->full);
    // The child must own the filler too, because the "nearlyfull" case shortens it and fills it up
    // again.
    if (p == &theirs)
      ::chown(QFile::encodeName(p->full + "/filler").constData(), nobody, nobody);
  }
  if (mine.full.isEmpty())
    std::cerr << "no full file system here (needs root): those cases are left out\n";

  const QStringList failures = cases(mine, root);
  EXPECT_TRUE(failures.isEmpty()) << failures.join('\n').toStdString();
  if (!root)
    return;
  kit::useThreadsafeDeathTests();
  // The group is dropped before the user, since a process that is no longer root may not change
  // its group. Exit code 3 means the switch failed, 1 means cases failed and their texts are on
  // stderr, and 0 is a pass. _exit runs no destructors, so the child does not remove the temporary
  // directory through tmp.
  EXPECT_EXIT(
      {
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
          _exit(3);
        const QStringList f = cases(theirs, false);
        for (const QString &line : f)
          std::cerr << line.toStdString() << "\n";
        _exit(f.isEmpty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // Must happen before tmp is destroyed, as a mount point cannot be removed. MNT_DETACH takes the
  // mount out of the tree even if something still has it open.
  for (const Place *p : {&mine, &theirs})
    if (!p->full.isEmpty())
      ::umount2(QFile::encodeName(p->full).constData(), MNT_DETACH);
}

class ConfigIni : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  QString path(const char *name = "all.ini") const { return dir.filePath(QLatin1String(name)); }
  // Writes to in.ini by default while path() defaults to all.ini, so imports of this content have
  // to name the file. The content reaches the disk when f is closed on return. A failed ASSERT
  // leaves only this helper, not the calling test.
  void write(const QByteArray &content, const char *name = "in.ini") const {
    QFile f(path(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
  }
  QTemporaryDir dir;
};

TEST_F(ConfigIni, RoundTripRestoresEveryKeyButTheTag) {
  setDistinctValues();
  const QVariantList before = snapshot();
  // Each key really changed, so the check below covers every key.
  resetConfigDefaults();
  const QVariantList defaults = snapshot();
  for (int i = 0; i < cfg::kKeyCount; ++i)
    if (cfg::keyTable()[i].type != KeyType::Tag) {
      ASSERT_NE(before[i], defaults[i]) << cfg::keyTable()[i].key;
    }
  setDistinctValues();

  ASSERT_TRUE(saveConfigIni(path()));
  // Clears the values from memory, so that only what the file holds can make the comparison
  // succeed.
  resetConfigDefaults();
  ASSERT_TRUE(loadConfigIni(path()));
  const QVariantList after = snapshot();
  for (int i = 0; i < cfg::kKeyCount; ++i) {
    const cfg::KeyInfo &k = cfg::keyTable()[i];
    if (k.type == KeyType::Tag)
      EXPECT_EQ(cfg::config_tagging, nullptr);
    else
      EXPECT_EQ(after[i], before[i]) << k.key;
  }
}

TEST_F(ConfigIni, ExportWritesEveryKeyAtTopLevelWithItsVariantType) {
  cfg::jpeg_quality = -90;
  cfg::config_tagging = nullptr;
  cfg::non_image_modalities = {"CT"};
  ASSERT_TRUE(saveConfigIni(path()));
  // Reads the file through QSettings rather than loadConfigIni, so a fault shared by export and
  // import cannot hide here.
  QSettings file(path(), QSettings::IniFormat);
  // QSettings stores top-level keys under [General] but does not report that section as a group,
  // so an empty list means that no key went into a section of its own.
  EXPECT_EQ(file.childGroups(), QStringList());
  EXPECT_EQ(file.allKeys().size(), cfg::kKeyCount);
  for (const cfg::KeyInfo &k : cfg::keyTable())
    EXPECT_TRUE(file.contains(QLatin1String(k.key))) << k.key;
  EXPECT_EQ(file.value("jpeg_quality").toInt(), -90);
  // A null tag is still written, as an entry with empty text; it is part of the key count checked
  // above.
  EXPECT_EQ(file.value("config_tagging").toString(), QString());
  // An entry stored as plain text would come back as a QString, so the type check shows that the
  // file itself carries the type.
  EXPECT_EQ(file.value("thin_thickslice_delimiter").userType(), QMetaType::Float);
  EXPECT_EQ(file.value("thin_thickslice_delimiter").toFloat(), cfg::thin_thickslice_delimiter);
  EXPECT_EQ(file.value("color").userType(), QMetaType::QColor);
  EXPECT_EQ(file.value("client_uid").userType(), QMetaType::QByteArray);
  EXPECT_EQ(file.value("non_image_modalities").toStringList(), QStringList{"CT"});
  EXPECT_EQ(file.value("all_profiles").toStringList(), QStringList());
  EXPECT_EQ(file.value("centerwindow_key_f1").toStringList(), (QStringList{"35", "80"}));
}

TEST_F(ConfigIni, ExportKeepsOtherEntriesAndIsOwnerOnly) {
  write("[General]\nforeign=1\nwork_offline=9\n[StartupSettings]\nanamnesemonitor_geometry=1,2,3,4,"
        "0\n",
        "all.ini");
  ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0644), 0);
  cfg::work_offline = 2;
  cfg::winscribe_password = "secret";
  ASSERT_TRUE(saveConfigIni(path()));
  struct stat st;
  ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  QSettings file(path(), QSettings::IniFormat);
  EXPECT_EQ(file.value("foreign").toString(), "1");
  EXPECT_EQ(file.value("work_offline").toInt(), 2);
  EXPECT_EQ(file.value("StartupSettings/anamnesemonitor_geometry").toStringList().join(','),
            "1,2,3,4,0");

  // A new file is created owner-only whatever the umask.
  const mode_t old = ::umask(0);
  // The umask is 0 during this call, so it takes no permission bits away and 0600 has to come from
  // the export itself. It is restored straight after because it applies to the whole process.
  saveConfigIni(path("new.ini"));
  ::umask(old);
  ASSERT_EQ(::stat(QFile::encodeName(path("new.ini")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigIni, UnwritableDirectoryLeavesNoFileAndFails) {
  kit::ScratchHome home;
  const QString ro = home.root() + "/ro";
  ASSERT_TRUE(QDir().mkpath(ro));
  ASSERT_TRUE(home.makeReadOnly(ro));
  EXPECT_FALSE(saveConfigIni(ro + "/all.ini"));
  EXPECT_FALSE(QFile::exists(ro + "/all.ini"));
  EXPECT_EQ(QDir(ro).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
            QStringList());
}

TEST_F(ConfigIni, MissingFileGivesBuiltInDefaults) {
  resetConfigDefaults();
  const QVariantList defaults = snapshot();
  // An empty name is handled like a file that does not exist: the import succeeds, and the keys
  // and the tag are reset.
  for (const QString &name : {path("none.ini"), QString()}) {
    setDistinctValues();
    char tag[] = "-netz a";
    cfg::config_tagging = tag;
    EXPECT_TRUE(loadConfigIni(name));
    EXPECT_EQ(cfg::config_tagging, nullptr) << name.toStdString();
    const QVariantList after = snapshot();
    for (int i = 0; i < cfg::kKeyCount; ++i)
      if (cfg::keyTable()[i].type != KeyType::Tag) {
        EXPECT_EQ(after[i], defaults[i]) << name.toStdString() << " " << cfg::keyTable()[i].key;
      }
  }
}

TEST(ConfigIniFiles, ExportReplacesAtomicallyAsRootAndAsAUser) {
  asRootAndAsNobody([](const Place &at, bool root) { return exportCases(at, root); });
}

TEST(ConfigIniFiles, ImportNeverHalfAppliesAsRootAndAsAUser) {
  asRootAndAsNobody([](const Place &at, bool root) { return importCases(at, root); });
}

// Files replaced and removed under the import: each import sees one whole
// file or none, never a mix.
TEST_F(ConfigIni, ImportOfAFileReplacedOrRemovedMeanwhileIsOneWholeFile) {
  const QString target = path("race.ini");
  // The two versions differ in both values and greatly in length, about 20 KB against a few dozen
  // bytes, so a read that mixed them could show up as a pair such as "2,9".
  const QByteArray a =
      "[General]\nwork_offline=2\nlupengroesse=7\n" + QByteArray(20000, ';') + "\n";
  const QByteArray b = "[General]\nwork_offline=1\nlupengroesse=9\n";
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int n = 0; !stop; ++n) {
      // Each version is written under another name and then renamed over the target in one atomic
      // step, so the target is at any moment a whole file or absent.
      const QString next = path("next.ini");
      kit::ScratchHome::writeFile(next, n % 2 ? a : b);
      ::rename(QFile::encodeName(next).constData(), QFile::encodeName(target).constData());
      // Every third round removes the target again: rounds 0 and 3 leave none, while 1 leaves
      // version a and 2 leaves version b.
      if (n % 3 == 0)
        ::unlink(QFile::encodeName(target).constData());
    }
  });
  resetConfigDefaults();
  // The pair expected whenever an import finds no file.
  const int defOffline = cfg::work_offline, defLupe = cfg::lupengroesse;
  QSet<QString> seen;
  // At least 300 imports, and more until two versions were seen: a fast
  // import may otherwise fit between two renames every time.
  QElapsedTimer clock;
  clock.start();
  for (int i = 0; i < 300 || (seen.size() < 2 && clock.elapsed() < 10000); ++i) {
    // 77 occurs in neither version, so a key that the import left untouched makes the pair fail.
    cfg::work_offline = 77;
    cfg::lupengroesse = 77;
    ASSERT_TRUE(loadConfigIni(target));
    const QString pair = QStringLiteral("%1,%2").arg(cfg::work_offline).arg(cfg::lupengroesse);
    EXPECT_TRUE(pair == "2,7" || pair == "1,9" ||
                pair == QStringLiteral("%1,%2").arg(defOffline).arg(defLupe))
        << pair.toStdString();
    seen << pair;
  }
  stop = true;
  churn.join();
  // The pair of defaults counts as one of the two, so this asks that the import saw the target
  // change, not that it read both versions.
  EXPECT_GE(seen.size(), 2);
}

TEST_F(ConfigIni, ImportConvertsEachValueOnItsOwn) {
  // Expected results of lenient conversion. Unreadable numbers become 0, and 300 in a small int
  // wraps to 300 - 256 = 44. An unquoted comma makes QSettings read a list, so "1,5" is no number
  // and "a, b" no text. 1e39 exceeds the float range and gives 0. Surplus list elements are
  // dropped, while a lone 5 for a two-element list leaves the built-in 35, 120. Key names are
  // case-sensitive and count only at top level.
  struct Case {
    const char *line;
    const char *key;
    QVariant expected;
  } cases[] = {
      {"work_offline=abc", "work_offline", 0},
      {"work_offline=", "work_offline", 0},
      {"work_offline=2", "work_offline", 2},
      {"autosync_default=false", "autosync_default", false},
      {"show_scaling=true", "show_scaling", true},
      {"jpeg_quality=300", "jpeg_quality", 44},
      {"lupenzoom=1,5", "lupenzoom", 0.0},
      {"malkasten_snap_angle=1e39", "malkasten_snap_angle", 0.0f},
      {"malkasten_snap_angle=22.5", "malkasten_snap_angle", 22.5f},
      {"color=red", "color", QColor(Qt::red)},
      {"netzwerk_title=a, b", "netzwerk_title", QString()},
      {"non_image_modalities=CT, CT, MR", "non_image_modalities", QStringList{"CT", "MR"}},
      {"non_image_modalities=", "non_image_modalities", QStringList{""}},
      {"centerwindow_key_f1=1, 2, 3", "centerwindow_key_f1", QVariantList{1, 2}},
      {"videorecord_crop=1, x, 3, 4", "videorecord_crop", QVariantList{1, 0, 3, 4}},
      {"invert_mpr_direction=true, 0, yes", "invert_mpr_direction",
       QVariantList{true, false, true}},
      // Elements the file does not give keep their built-in values.
      {"centerwindow_key_f2=5", "centerwindow_key_f2", QVariantList{35, 120}},
      {"videorecord_crop=1, 2", "videorecord_crop", QVariantList{1, 2, 0, 0}},
      {"Work_Offline=2", "work_offline", 0},
      {"[StartupSettings]\nwork_offline=2", "work_offline", 0},
  };
  for (const Case &c : cases) {
    // Moves all keys but the tag off their defaults before each line, so a default seen afterwards
    // was put there by this import.
    setDistinctValues();
    write(QByteArray("[General]\n") + c.line + "\n");
    EXPECT_TRUE(loadConfigIni(path("in.ini")));
    QVariant got = cfg::keyValue(*cfg::findKey(QLatin1String(c.key)));
    // Text sets have no fixed order, so they are sorted to match the sorted expectation.
    if (got.userType() == QMetaType::QStringList) {
      QStringList l = got.toStringList();
      l.sort();
      got = l;
    }
    EXPECT_EQ(got, c.expected) << c.line;
    // Everything the file does not name is back at its default.
    EXPECT_EQ(cfg::cachedir, cfg::findKey("cachedir")->builtinDefault().toString()) << c.line;
  }
}

TEST_F(ConfigIni, ImportNeverTouchesTheTagOrTheStoredGeometries) {
  kit::ScratchHome home;
  initSettingsNames();
  setStartupSetting("anamnesemonitor_geometry", "1,2,3,4,0");
  // Offers the tag and the geometries at top level and in their own section. None may be taken
  // over: the stored geometry keeps its value, and the one never stored still reads as -1.
  write(
      "[General]\nconfig_tagging=-netz evil\nanamnesemonitor_geometry=9,9,9,9,9\n"
      "[StartupSettings]\nanamnesemonitor_geometry=8,8,8,8,8\nbefundmonitor_geometry=8,8,8,8,8\n");
  EXPECT_TRUE(loadConfigIni(path("in.ini")));
  EXPECT_EQ(cfg::config_tagging, nullptr);
  EXPECT_EQ(startupSetting("anamnesemonitor_geometry"), QVariant("1,2,3,4,0"));
  EXPECT_EQ(startupSetting("befundmonitor_geometry"), QVariant(-1));
  // The imported file itself stays as it was.
  QFile f(path("in.ini"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().contains("config_tagging=-netz evil"));
}

TEST_F(ConfigIni, HostileFilesAreReadWithoutHarm) {
  // Builds a very long @Variant payload by repeating one group 20000 times. The plain entry after
  // it lets the end of the test show that reading went on past it.
  QByteArray nested = "[General]\nk=@Variant(";
  for (int i = 0; i < 20000; ++i)
    nested += "\\0\\0\\0\\t\\0\\0\\0\\0\\x1";
  nested += ")\nwork_offline=3\n";
  QByteArray junk;
  // Fixed pseudo-random bytes, the same on each run. As 7919 is odd, every 256 steps yield each
  // byte value once, so zeros, quotes and line breaks all occur.
  for (int i = 0; i < 4096; ++i)
    junk.append(char((i * 7919) & 0xff));
  const QByteArray files[] = {
      nested,
      junk,
      QByteArray("[General]\nwork_offline=3\n") + junk,
      "[\n[[[]]]\n=\n==\n\\\n\"\nwork_offline=3\n",
      "[General]\n" + QByteArray(100000, '[') + "\nwork_offline=3\n",
      "work_offline=3\nwork_offline=4\n",
      "[General]\ncolor=@Variant(\\0\\0\\0\\x43garbage)\nclient_uid=@ByteArray(ab\nnetzwerk_title="
      "\"open\n",
      "[General]\nclient_uid=@ByteArray(\\xff\\0\\x)\nwork_offline=3\ncolor=@Variant("
      "\\xff\\xff\\xff\\xff)\n",
      QByteArray("[General]\nstylesheet=") + QByteArray(500000, 'a') + "\nwork_offline=3\n",
  };
  // Only success and an empty tag are required here; which values the malformed entries turn into
  // is deliberately not checked.
  for (const QByteArray &content : files) {
    write(content);
    EXPECT_TRUE(loadConfigIni(path("in.ini")));
    EXPECT_EQ(cfg::config_tagging, nullptr);
  }
  // A sane entry after hostile ones is still read.
  write(nested);
  loadConfigIni(path("in.ini"));
  EXPECT_EQ(cfg::work_offline, 3);
}

} // namespace
