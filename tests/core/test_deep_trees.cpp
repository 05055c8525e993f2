// The tree walks at a depth far past what one descriptor per level allows,
// and a level that cannot be read: removal, size and copy.
#include "core/directory_tree.h"
#include "tests/kit/deep_tree.h"

#include <QFile>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kLevels = 1500;
// Standard input, output and error, and room for a walk: one descriptor a
// level would run out after some twenty levels.
constexpr int kFewFiles = 24;

// The user a pass runs as: this process's own, and nobody when this is root
// (file modes mean nothing to root).
std::vector<bool> passes() {
  return ::geteuid() == 0 ? std::vector<bool>{false, true} : std::vector<bool>{false};
}

bool gone(const QByteArray &path) {
  struct stat st;
  return ::lstat(path.constData(), &st) != 0 && errno == ENOENT;
}

} // namespace

// Removed whole, read-only folders too (remove_own_tree), and never through
// a link: what the deepest level's links name stays as it was.
TEST(DeepTrees, RemovedWholeWithFewDescriptors) {
  for (const bool nobody : passes()) {
    SCOPED_TRACE(nobody ? "as nobody" : "as this user");
    kit::OwnedScratch base(nobody);
    ASSERT_TRUE(base.ok());
    const int code = kit::runLimited(kFewFiles, nobody, [&] {
      const QByteArray outside = base.path() + "/outside";
      if (::mkdir(outside.constData(), 0755) != 0 || !kit::putAt(AT_FDCWD, outside + "/kept", "k"))
        return kit::fail("outside not made");
      const auto fill = [&](int fd, int level) {
        // From level 1300 (1299 below the top) 1300 ".." lead out of the
        // tree, to the folder beside it.
        return kit::putAt(fd, "f", QByteArray(level % 5, 'x'), 0444) &&
               (level != kLevels || ::symlinkat(outside.constData(), fd, "abs") == 0) &&
               (level != 1300 ||
                ::symlinkat(kit::climbing(1300, "outside").constData(), fd, "rel") == 0);
      };
      int wrong = 0;
      for (const bool own : {false, true}) {
        const QByteArray tree = base.path() + (own ? "/own" : "/plain");
        // An own tree as an archive leaves it: every folder read-only.
        if (!kit::makeDeepTree(tree, kLevels, fill, own ? 0555 : 0755))
          return kit::fail("tree not made");
        const QString name = QFile::decodeName(tree);
        if (!(own ? remove_own_tree(name) : remove_directory(name)))
          wrong += kit::fail(own ? "remove_own_tree gave false" : "remove_directory gave false");
        if (!gone(tree))
          wrong += kit::fail("the tree is still there");
      }
      struct stat st;
      if (::stat(outside.constData(), &st) != 0 || (st.st_mode & 07777) != 0755 ||
          ::stat((outside + "/kept").constData(), &st) != 0)
        wrong += kit::fail("what the links name changed");
      return wrong;
    });
    EXPECT_EQ(code, 0) << "see stderr (100: the child could not be set up)";
  }
}

// Size and copy see every level; the copy keeps the links that stay inside
// and leaves out those that climb out or lead nowhere, also at the bottom.
TEST(DeepTrees, SizeAndCopyReachTheBottomWithFewDescriptors) {
  for (const bool nobody : passes()) {
    SCOPED_TRACE(nobody ? "as nobody" : "as this user");
    kit::OwnedScratch base(nobody);
    ASSERT_TRUE(base.ok());
    const int code = kit::runLimited(kFewFiles, nobody, [&] {
      const QByteArray src = base.path() + "/src", dst = base.path() + "/dst";
      int64_t sum = 0;
      const auto fill = [&](int fd, int level) {
        sum += level % 7;
        // A link text holds less than PATH_MAX bytes: the links that climb
        // far sit some levels above the bottom.
        return kit::putAt(fd, "f", QByteArray(level % 7, 'x'), 0640) &&
               (level != kLevels || (::symlinkat("../f", fd, "up") == 0 &&
                                     ::symlinkat("d/../f", fd, "nowhere") == 0)) &&
               (level != 1200 ||
                (::symlinkat(kit::climbing(1200, "src/f").constData(), fd, "out") == 0 &&
                 ::symlinkat(kit::climbing(1000, "f").constData(), fd, "back") == 0));
      };
      if (!kit::makeDeepTree(src, kLevels, fill, 0750))
        return kit::fail("tree not made");
      int wrong = 0;
      if (directory_size(src) != sum)
        wrong += kit::fail("size not the sum of every level");
      if (!copy_directory(QFile::decodeName(src), QFile::decodeName(dst)))
        wrong += kit::fail("copy gave false");
      if (directory_size(dst) != sum)
        wrong += kit::fail("the copy's size differs");
      const int bottom = kit::openDeep(dst, kLevels);
      char buf[PATH_MAX];
      struct stat st;
      if (bottom < 0 || ::fstat(bottom, &st) != 0 || (st.st_mode & 07777) != 0750)
        wrong += kit::fail("the bottom of the copy is not there with its mode");
      const ssize_t n = ::readlinkat(bottom, "up", buf, sizeof buf);
      if (n != 4 || QByteArray(buf, 4) != "../f")
        wrong += kit::fail("the link inside was not copied");
      if (::fstatat(bottom, "nowhere", &st, AT_SYMLINK_NOFOLLOW) == 0)
        wrong += kit::fail("the link to nothing was copied");
      if (bottom >= 0)
        ::close(bottom);
      const int middle = kit::openDeep(dst, 1200);
      if (::readlinkat(middle, "back", buf, sizeof buf) != 3001)
        wrong += kit::fail("the link 1000 levels up was not copied");
      if (::fstatat(middle, "out", &st, AT_SYMLINK_NOFOLLOW) == 0)
        wrong += kit::fail("the link out of the tree was copied");
      if (middle >= 0)
        ::close(middle);
      // The whole copy keeps every link with its text, hidden files too.
      const QByteArray whole = base.path() + "/whole";
      const int srcBottom = kit::openDeep(src, kLevels);
      if (srcBottom < 0 || !kit::putAt(srcBottom, ".hidden", "h", 0600))
        wrong += kit::fail("no hidden file at the bottom");
      if (srcBottom >= 0)
        ::close(srcBottom);
      if (!copy_directory_whole(QFile::decodeName(src), QFile::decodeName(whole)))
        wrong += kit::fail("the whole copy gave false");
      if (directory_size(whole) != sum + 1)
        wrong += kit::fail("the whole copy's size differs");
      const int wholeBottom = kit::openDeep(whole, kLevels);
      if (::readlinkat(wholeBottom, "nowhere", buf, sizeof buf) != 6 ||
          ::fstatat(wholeBottom, ".hidden", &st, 0) != 0)
        wrong += kit::fail("the whole copy left out the link to nothing or the hidden file");
      if (wholeBottom >= 0)
        ::close(wholeBottom);
      const int wholeMiddle = kit::openDeep(whole, 1200);
      if (::readlinkat(wholeMiddle, "out", buf, sizeof buf) <= 0)
        wrong += kit::fail("the whole copy left out the link out of the tree");
      if (wholeMiddle >= 0)
        ::close(wholeMiddle);
      if (!remove_directory(QFile::decodeName(src)) || !remove_directory(QFile::decodeName(dst)) ||
          !remove_directory(QFile::decodeName(whole)))
        wrong += kit::fail("not removed");
      return wrong;
    });
    EXPECT_EQ(code, 0) << "see stderr (100: the child could not be set up)";
  }
}

// A level this user cannot open fails the size and the copy instead of
// being left out; remove_own_tree opens the user's own folder and goes on.
TEST(DeepTrees, LevelThatCannotBeOpenedFailsTheWalk) {
  const bool nobody = ::geteuid() == 0;
  kit::OwnedScratch base(nobody);
  ASSERT_TRUE(base.ok());
  const int code = kit::runLimited(kFewFiles, nobody, [&] {
    const QByteArray src = base.path() + "/src";
    const auto fill = [](int fd, int) { return kit::putAt(fd, "f", "x"); };
    int wrong = 0;
    if (!kit::makeDeepTree(src, 60, fill, 0700))
      return kit::fail("tree not made");
    // Level 30 closed once the tree is made.
    const int at = kit::openDeep(src, 29);
    if (at < 0 || ::fchmodat(at, "d", 0, 0) != 0)
      return kit::fail("level 30 not closed");
    ::close(at);
    if (directory_size(src) != -1)
      wrong += kit::fail("directory_size did not fail");
    if (copy_directory(QFile::decodeName(src), QFile::decodeName(base.path() + "/dst")))
      wrong += kit::fail("copy_directory did not fail");
    if (copy_directory_whole(QFile::decodeName(src), QFile::decodeName(base.path() + "/whole")))
      wrong += kit::fail("copy_directory_whole did not fail");
    if (remove_directory(QFile::decodeName(src)) || gone(src))
      wrong += kit::fail("remove_directory did not fail");
    if (!remove_own_tree(QFile::decodeName(src)) || !gone(src))
      wrong += kit::fail("remove_own_tree did not remove the tree");
    return wrong;
  });
  EXPECT_EQ(code, 0) << "see stderr (100: the child could not be set up)";
}
