// A [PERMISSIONS] section grants rights only from a file that nobody but its
// owner (the reading user or root) could have written.
#include "config/config_file.h"
#include "config/permissions.h"
#include "core/config_record.h"
#include "tests/kit/process_state.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1; // neither nobody nor root

enum class Owner { Reader, Root, Other };

struct FileCase {
  const char *name;
  mode_t mode;
  Owner owner;
  bool symlink; // kalmiran.cfg is a link to such a file
  bool honoured;
};

const FileCase kCases[] = {
    {"own 0644", 0644, Owner::Reader, false, true},
    {"own 0600", 0600, Owner::Reader, false, true},
    {"root's 0644", 0644, Owner::Root, false, true},
    {"own 0666", 0666, Owner::Reader, false, false},
    {"own 0620", 0620, Owner::Reader, false, false},
    {"own 0646", 0646, Owner::Reader, false, false},
    {"link to own 0644", 0644, Owner::Reader, true, false},
    {"other user's 0644", 0644, Owner::Other, false, false},
};

// One directory per case, each holding a kalmiran.cfg that grants mpr and
// sets permission system 7; all readable by the reader.
class CaseDirs {
public:
  // reader: the uid that will read the files.
  explicit CaseDirs(uid_t reader) {
    EXPECT_TRUE(base.isValid());
    ::chmod(QFile::encodeName(base.path()).constData(), 0755);
    for (const FileCase &c : kCases)
      dirs << make(c, reader);
  }
  QString dir(int i) const { return dirs.at(i); }

private:
  QString make(const FileCase &c, uid_t reader) {
    const QString d = base.filePath(QString::number(dirs.size()));
    EXPECT_TRUE(QDir().mkdir(d));
    ::chmod(QFile::encodeName(d).constData(), 0755);
    const QString file = d + (c.symlink ? "/target.cfg" : "/kalmiran.cfg");
    const QByteArray path = QFile::encodeName(file);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const char text[] = "[PERMISSIONS]\nmpr=1\nrechte_system=7\n";
    EXPECT_EQ(::write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
    const uid_t owner = c.owner == Owner::Reader ? reader : c.owner == Owner::Root ? 0 : kDaemon;
    if (owner != ::geteuid() && ::geteuid() == 0) {
      EXPECT_EQ(::fchown(fd, owner, gid_t(-1)), 0) << c.name;
    }
    EXPECT_EQ(::fchmod(fd, c.mode), 0); // after the owner change, which may clear bits
    ::close(fd);
    if (c.symlink) {
      EXPECT_EQ(::symlink("target.cfg", QFile::encodeName(d + "/kalmiran.cfg").constData()), 0);
    }
    return d;
  }
  QTemporaryDir base;
  QStringList dirs;
};

// Reads each case's file as "kalmiran.cfg" from its directory; returns the
// number of cases whose outcome was wrong, printing each.
// Without root only the reader's own files can be prepared.
int readAllCases(const CaseDirs &dirs, bool allOwners) {
  const QString old = QDir::currentPath();
  int wrong = 0;
  for (int i = 0; i < int(sizeof kCases / sizeof kCases[0]); ++i) {
    const FileCase &c = kCases[i];
    if (c.owner != Owner::Reader && !allOwners)
      continue;
    setAllPermissions(false);
    rechte_system = 0;
    if (!QDir::setCurrent(dirs.dir(i))) {
      fprintf(stderr, "%s: cannot enter the directory\n", c.name);
      ++wrong;
      continue;
    }
    readConfigFile(false, "kalmiran.cfg");
    const bool granted = Permissions::mpr == 1 && rechte_system == 7;
    const bool untouched = Permissions::mpr == 0 && rechte_system == 0;
    if (c.honoured ? !granted : !untouched) {
      fprintf(stderr, "%s: expected %s, got mpr %d, system %d\n", c.name,
              c.honoured ? "honoured" : "ignored", Permissions::mpr, rechte_system);
      ++wrong;
    }
  }
  QDir::setCurrent(old);
  return wrong;
}

TEST(PermissionsFile, HonouredOnlyFromAFileOnlyItsOwnerCanWrite) {
  const bool root = ::geteuid() == 0;
  const CaseDirs dirs(::geteuid());
  EXPECT_EQ(readAllCases(dirs, root), 0);
  kit::resetProcessState();
  if (!root)
    std::puts("not root: the cases of root's and another user's file need root to prepare; "
              "not run");
}

// The same table read by an ordinary user (a child after setuid to nobody):
// file modes mean nothing to root, and root's own files count as safe here.
TEST(PermissionsFile, HonouredOnlyFromASafeFileAsAnOrdinaryUser) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to prepare files of several owners; the test above runs as this "
                    "user";
  const CaseDirs dirs(kNobody);
  fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::geteuid() != kNobody)
      _exit(100);
    _exit(readAllCases(dirs, true));
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "wrong cases (100: setuid failed); see stderr";
}

TEST(PermissionsFile, UnsafeFileLeavesTheRestOfTheFileRead) {
  QTemporaryDir d;
  const QString path = d.filePath("kalmiran.cfg");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("[PERMISSIONS]\nmpr=1\n[SETTINGS]\nshow_medicad=true\n");
  f.close();
  ASSERT_TRUE(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                               QFileDevice::WriteOther | QFileDevice::ReadOther));
  const QString old = QDir::currentPath();
  QDir::setCurrent(d.path());
  kit::resetProcessState();
  setAllPermissions(false);
  readConfigFile(false, "kalmiran.cfg");
  QDir::setCurrent(old);
  EXPECT_EQ(Permissions::mpr, 0);
  EXPECT_TRUE(cfg::show_medicad);
  EXPECT_TRUE(unrecognisedConfigLines.isEmpty()); // the ignored section is silent
  kit::resetProcessState();
}

} // namespace
