// The check of an unpacked tree: links judged by where they lead, only files,
// folders and links, no group or other write and no special bits; at any
// depth with few descriptors, and failing on a level it cannot open.
#include "loader/tree_check.h"
#include "tests/kit/deep_tree.h"
#include "tests/kit/name_swapper.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kOut = QStringLiteral("Link zeigt aus dem Archiv heraus: ");

struct LinkCase {
  const char *name;
  std::vector<std::pair<const char *, const char *>> links; // in app/: name, target
  const char *refused;                                      // the link refused, or null
};

// A staging root with app/f, app/sub/g and the case's links in app/.
QString checkWithLinks(const QByteArray &root, const LinkCase &c) {
  if (::mkdir(root.constData(), 0755) != 0 || ::mkdir((root + "/app").constData(), 0755) != 0 ||
      ::mkdir((root + "/app/sub").constData(), 0755) != 0 ||
      !kit::putAt(AT_FDCWD, root + "/app/f", "f") ||
      !kit::putAt(AT_FDCWD, root + "/app/sub/g", "g"))
    return QStringLiteral("set-up failed");
  for (const auto &l : c.links)
    if (::symlink(l.second, (root + "/app/" + l.first).constData()) != 0)
      return QStringLiteral("link not made");
  return unpack::checkUnpackedTree(QFile::decodeName(root));
}

} // namespace

TEST(TreeCheck, LinksAreJudgedByWhereTheyLead) {
  const LinkCase cases[] = {
      {"file inside", {{"l", "f"}}, nullptr},
      {"folder inside, by a trailing slash", {{"l", "sub/"}}, nullptr},
      {"up to the root", {{"l", ".."}}, nullptr},
      {"down and up again", {{"l", "sub/../sub/g"}}, nullptr},
      {"dangling inside", {{"l", "missing/x"}}, nullptr},
      {"a loop", {{"l", "l"}}, nullptr},
      {"two links in a ring", {{"a", "b"}, {"b", "a"}}, nullptr},
      {"absolute", {{"l", "/etc"}}, "l"},
      {"absolute into nothing", {{"l", "/nonexistent/x"}}, "l"},
      {"one level above the root", {{"l", "../.."}}, "l"},
      {"out and back in by name", {{"l", "../../root/app/f"}}, "l"},
      {"a chain whose last step leaves", {{"x", "."}, {"y", "x/.."}, {"z", "y/.."}}, "z"},
      {"through a link that leaves", {{"up", "../.."}, {"l", "up/x"}}, "up"},
      {"dangling, then climbing out", {{"l", "missing/../../../x"}}, "l"},
      {"through a file, then climbing out", {{"l", "f/../../../x"}}, "l"},
      {"a loop that climbs out first", {{"l", "../../l"}}, "l"},
  };
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  int n = 0;
  for (const LinkCase &c : cases) {
    SCOPED_TRACE(c.name);
    const QByteArray root = QFile::encodeName(tmp.path()) + "/" + QByteArray::number(++n);
    const QString got = checkWithLinks(root, c);
    if (!c.refused) {
      EXPECT_EQ(got, QString());
    } else if (c.links.size() == 1 || QByteArray(c.refused) == "z") {
      EXPECT_EQ(got, kOut + QFile::decodeName(root) + "/app/" + c.refused);
    } else {
      // Either link may come first in the folder; one of them is refused.
      EXPECT_TRUE(got.startsWith(kOut + QFile::decodeName(root) + "/app/")) << got.toStdString();
    }
  }
}

TEST(TreeCheck, OnlyFilesFoldersAndLinksAndNoWriteForOthers) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QByteArray root = QFile::encodeName(tmp.path()) + "/root";
  ASSERT_EQ(::mkdir(root.constData(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/shared").constData(), 0755), 0);
  ASSERT_TRUE(kit::putAt(AT_FDCWD, root + "/shared/helper", "h"));
  ASSERT_TRUE(kit::putAt(AT_FDCWD, root + "/run", "r"));
  ASSERT_EQ(::chmod((root + "/shared").constData(), 03777), 0);
  ASSERT_EQ(::chmod((root + "/shared/helper").constData(), 06777), 0);
  ASSERT_EQ(::chmod((root + "/run").constData(), 0775), 0);
  EXPECT_EQ(unpack::checkUnpackedTree(QFile::decodeName(root)), QString());
  struct stat st;
  for (const char *path : {"/shared", "/shared/helper", "/run"}) {
    ASSERT_EQ(::lstat((root + path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << path;
  }
  ASSERT_EQ(::mkfifo((root + "/shared/fifo").constData(), 0600), 0);
  EXPECT_EQ(unpack::checkUnpackedTree(QFile::decodeName(root)),
            "Unerlaubter Dateityp: " + QFile::decodeName(root) + "/shared/fifo");
}

// A process of the user swaps a link in for a file whose mode the check
// mends, round after round: the file the link names keeps its mode.
TEST(TreeCheck, ModeIsNeverMendedThroughALinkSwappedIn) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QByteArray root = QFile::encodeName(tmp.path()) + "/root";
  const QByteArray out = QFile::encodeName(tmp.path()) + "/outside";
  ASSERT_TRUE(kit::putAt(AT_FDCWD, out, "o", 0600));
  ASSERT_EQ(::mkdir(root.constData(), 0755), 0);
  ASSERT_EQ(::symlink("../outside", (root + "/link").constData()), 0);
  ASSERT_TRUE(kit::putAt(AT_FDCWD, root + "/f", "f", 0775));
  struct stat st {};
  for (int round = 1; round <= 3000; ++round) {
    ASSERT_EQ(::chmod((root + "/f").constData(), 0775), 0);
    {
      kit::NameSwapper swapper(root + "/f", root + "/link");
      unpack::checkUnpackedTree(QFile::decodeName(root));
    }
    ASSERT_EQ(::stat(out.constData(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0600u) << "round " << round;
    // The swapper may have stopped with the two names exchanged.
    if (::lstat((root + "/f").constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
      ASSERT_EQ(::renameat2(AT_FDCWD, (root + "/f").constData(), AT_FDCWD,
                            (root + "/link").constData(), RENAME_EXCHANGE),
                0);
    }
  }
}

// 1,500 levels, with a descriptor limit that one descriptor a level would
// meet after some twenty: a link that leaves the tree 1,200 levels down is
// found, and without it the tree passes and the bottom's modes are mended.
TEST(TreeCheck, EveryLevelIsCheckedWithFewDescriptors) {
  const bool nobody = ::geteuid() == 0;
  kit::OwnedScratch base(nobody);
  ASSERT_TRUE(base.ok());
  const int code = kit::runLimited(24, nobody, [&] {
    const QByteArray root = base.path() + "/root";
    const auto fill = [](int fd, int level) {
      return kit::putAt(fd, "f", "x", level == 1500 ? 0777 : 0644) &&
             (level != 1200 || ::symlinkat(kit::climbing(1200, "x").constData(), fd, "out") == 0) &&
             (level != 1500 || ::symlinkat(kit::climbing(1000, "f").constData(), fd, "in") == 0);
    };
    if (!kit::makeDeepTree(root, 1500, fill))
      return kit::fail("tree not made");
    int wrong = 0;
    QString got = unpack::checkUnpackedTree(QFile::decodeName(root));
    if (!got.startsWith(kOut + QFile::decodeName(root) + "/d/d/") || !got.endsWith("/d/out"))
      wrong += kit::fail("the link out was not found", got);
    const int at = kit::openDeep(root, 1200);
    if (at < 0 || ::unlinkat(at, "out", 0) != 0)
      return kit::fail("link not removed");
    ::close(at);
    got = unpack::checkUnpackedTree(QFile::decodeName(root));
    if (!got.isEmpty())
      wrong += kit::fail("the tree did not pass", got);
    const int bottom = kit::openDeep(root, 1500);
    struct stat st;
    if (bottom < 0 || ::fstatat(bottom, "f", &st, 0) != 0 || (st.st_mode & 07777) != 0755)
      wrong += kit::fail("the bottom was not reached");
    if (bottom >= 0)
      ::close(bottom);
    return wrong;
  });
  EXPECT_EQ(code, 0) << "see stderr (100: the child could not be set up)";
}

// A level the loader cannot open fails the check: what is below it was not
// looked at.
TEST(TreeCheck, LevelThatCannotBeOpenedFailsTheCheck) {
  const bool nobody = ::geteuid() == 0;
  kit::OwnedScratch base(nobody);
  ASSERT_TRUE(base.ok());
  const int code = kit::runLimited(24, nobody, [&] {
    const QByteArray root = base.path() + "/root";
    if (!kit::makeDeepTree(root, 40))
      return kit::fail("tree not made");
    const int at = kit::openDeep(root, 29);
    if (at < 0 || ::fchmodat(at, "d", 0, 0) != 0)
      return kit::fail("level 30 not closed");
    ::close(at);
    QByteArray closed = root;
    for (int level = 2; level <= 30; ++level)
      closed += "/d";
    const QString got = unpack::checkUnpackedTree(QFile::decodeName(root));
    return got == "Verzeichnis nicht lesbar: " + QFile::decodeName(closed)
               ? 0
               : kit::fail("not refused as unreadable", got);
  });
  EXPECT_EQ(code, 0) << "see stderr (100: the child could not be set up)";
}
