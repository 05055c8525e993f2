// giveOwnerWrite as this user and, under root, as nobody (file modes mean
// nothing to root): it adds the owner's write bit to a folder or file of the
// user and nothing else, and leaves links, other types and other users'
// entries alone.
#include "core/tree_walk.h"
#include "tests/kit/deep_tree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Type { Folder, File, LinkToFile, Fifo };

struct OwnerWriteCase {
  const char *name;
  Type type;
  mode_t mode;     // of the entry, or of the file a link names
  bool otherUsers; // the entry belongs to another user (needs root)
  bool gives;      // the result
  mode_t after;    // of the entry, or of the file a link names
};

const OwnerWriteCase kCases[] = {
    {"ReadOnlyFolder", Type::Folder, 0555, false, true, 0755},
    {"ReadOnlyFileKeepsGroupAndOther", Type::File, 0451, false, true, 0651},
    {"WritableFileStays", Type::File, 0604, false, true, 0604},
    {"LinkIsNotFollowed", Type::LinkToFile, 0444, false, false, 0444},
    {"FifoStays", Type::Fifo, 0444, false, false, 0444},
    {"AnotherUsersFileStays", Type::File, 0444, true, false, 0444},
};

constexpr uid_t kDaemon = 1; // neither nobody nor root

} // namespace

TEST(GiveOwnerWrite, OnlyTheOwnersWriteBitOnlyOnOwnFoldersAndFiles) {
  const bool root = ::geteuid() == 0;
  for (const bool nobody : root ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
    const uid_t user = nobody ? kit::kNobody : ::geteuid();
    for (const OwnerWriteCase &c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (nobody ? " as nobody" : " as this user"));
      if (c.otherUsers && !root)
        continue;
      kit::OwnedScratch base(nobody);
      ASSERT_TRUE(base.ok());
      const QByteArray entry = base.path() + "/entry";
      const QByteArray file = c.type == Type::LinkToFile ? base.path() + "/target" : entry;
      switch (c.type) {
      case Type::Folder:
        ASSERT_EQ(::mkdir(entry.constData(), 0700), 0);
        break;
      case Type::Fifo:
        ASSERT_EQ(::mkfifo(entry.constData(), 0600), 0);
        break;
      case Type::LinkToFile:
        ASSERT_EQ(::symlink("target", entry.constData()), 0);
        ASSERT_EQ(::lchown(entry.constData(), user, user), 0);
        [[fallthrough]];
      case Type::File:
        ASSERT_TRUE(kit::putAt(AT_FDCWD, file.constData(), "x", 0600));
        break;
      }
      const uid_t owner = c.otherUsers ? kDaemon : user;
      ASSERT_EQ(::chown(file.constData(), owner, owner), 0);
      ASSERT_EQ(::chmod(file.constData(), c.mode), 0);
      const int code = kit::runLimited(
          64, nobody, [&] { return giveOwnerWrite(AT_FDCWD, entry.constData()) ? 1 : 0; });
      EXPECT_EQ(code, c.gives ? 1 : 0);
      struct stat st;
      ASSERT_EQ(::lstat(file.constData(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.after);
    }
  }
}
