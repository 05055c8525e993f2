/*
 * Exercises the utility functions against the real system: texts, users and processes, directory
 * trees, cache names, a nibble stream and plane geometry. The directory tests build trees with
 * links, closed folders and names that are no valid UTF-8, then compare what is left by raw system
 * calls instead of Qt's name handling. asRootAndAsNobody runs the same cases under two users,
 * since permission bits do not hold root back. Anything that changes groups, user id or mounts
 * happens in a death-test child, so the test process itself keeps its state.
 */
#include "core/config_record.h"
#include "core/loader_globals.h"
#include "core/tag_area.h"
#include "core/utilities.h"
#include "tests/kit/child_process.h"
#include "tests/kit/modal_answerer.h"
#include "tests/kit/name_swapper.h"
#include "tests/kit/scratch_home.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The tested functions return arrays made with new[], which must be released with delete[]. A
// plain unique_ptr<char> would call delete, which is undefined for an array.
struct Deleter {
  void operator()(char *p) const { delete[] p; }
};
using Text = std::unique_ptr<char, Deleter>;

// A null result is shown as "<null>", so that a comparison can tell it from an empty text.
QString str(const Text &t) { return t ? QString::fromLatin1(t.get()) : QStringLiteral("<null>"); }

bool writeBytes(const QString &path, const QByteArray &data) {
  return kit::ScratchHome::writeFile(path, data);
}

// The id program serves as an independent source for user and group names. Empty parts are
// skipped, so an empty output gives an empty list.
QStringList runId(const QStringList &args) {
  kit::ChildOptions o;
  o.args = args;
  kit::ChildResult r = kit::runChild("id", o);
  EXPECT_TRUE(r.exitedWith(0)) << r.describe().toStdString();
  return QString::fromUtf8(r.out).trimmed().split(' ', Qt::SkipEmptyParts);
}

// A tree with links out of it and link loops:
//   src/a (3 bytes), src/.hidden (5), src/sub/b (7), src/.hdir/c (11)
//   src/in_link -> a, src/out_link -> outside/big, src/out_dir -> outside
//   src/sub/loop -> .. , src/self -> self, src/broken -> nowhere
class Tree : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    src = tmp.filePath("src");
    outside = tmp.filePath("outside");
    ASSERT_TRUE(writeBytes(src + "/a", "aaa"));
    ASSERT_TRUE(writeBytes(src + "/.hidden", "hhhhh"));
    ASSERT_TRUE(writeBytes(src + "/sub/b", "bbbbbbb"));
    ASSERT_TRUE(writeBytes(src + "/.hdir/c", "ccccccccccc"));
    // 100000 bytes are far more than the whole tree holds, so following a link to this file would
    // show at once in any size.
    ASSERT_TRUE(writeBytes(outside + "/big", QByteArray(100000, 'x')));
    // Link targets are stored as given here. "a", ".." and "self" are therefore relative to the
    // folder that holds the link, while the links to outside are absolute.
    ASSERT_TRUE(QFile::link("a", src + "/in_link"));
    ASSERT_TRUE(QFile::link(outside + "/big", src + "/out_link"));
    ASSERT_TRUE(QFile::link(outside, src + "/out_dir"));
    ASSERT_TRUE(QFile::link("..", src + "/sub/loop"));
    ASSERT_TRUE(QFile::link("self", src + "/self"));
    ASSERT_TRUE(QFile::link("nowhere", src + "/broken"));
  }
  QTemporaryDir tmp;
  QString src, outside;
};

} // namespace

TEST(Texts, TrimAndClone) {
  EXPECT_EQ(trim_blanks(nullptr), nullptr);
  EXPECT_EQ(str(Text(trim_blanks("   "))), "");
  // Blanks alone are cut, at both ends. The cut at the right stops at the tab, which is why the
  // blank before the tab stays too.
  EXPECT_EQ(str(Text(trim_blanks("  a b \t "))), "a b \t");
  EXPECT_EQ(str(Text(trim_blanks("\ta "))), "\ta");
  EXPECT_EQ(trim_backslash_blanks(nullptr), nullptr);
  // Here blanks go at both ends and on either side of each backslash. Blanks inside a name would
  // not be next to one.
  EXPECT_EQ(str(Text(trim_backslash_blanks("  C: \\ Programme \\x\\ y "))), "C:\\Programme\\x\\y");
  EXPECT_EQ(str(Text(trim_backslash_blanks("a  \\  b"))), "a\\b");

  // The literal is split because a hex escape takes every hex digit that follows: "\xdfe" would be
  // read as one number.
  EXPECT_EQ(str(Text(clone_qstring(QString::fromLatin1("Gr\xfc\xdf"
                                                       "e")))),
            QString::fromLatin1("Gr\xfc\xdf"
                                "e"));
  // The QString has 5 characters, but the copy is a C string and so ends at the embedded NUL after
  // "ab".
  EXPECT_EQ(str(Text(clone_qstring(QString::fromLatin1("ab\0cd", 5)))), "ab");
  char *held = clone_qstring("old");
  EXPECT_EQ(replace_clone(&held, "new"), held);
  EXPECT_STREQ(held, "new");
  delete[] held;
}

TEST(Texts, ClonesprintfBound) {
  EXPECT_EQ(clonesprintf(nullptr), nullptr);
  Text ok(clonesprintf("%s-%d", "x", 5));
  EXPECT_EQ(str(ok), "x-5");
  // The limit is 4096 bytes with the closing NUL, so 4095 characters still fit. One more gives
  // null and not a shortened text.
  Text fits(clonesprintf("%s", std::string(4095, 'a').c_str()));
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(std::strlen(fits.get()), 4095u);
  EXPECT_EQ(clonesprintf("%s", std::string(4096, 'a').c_str()), nullptr);
  // Outside text as an argument stays text.
  EXPECT_EQ(str(Text(clonesprintf("%s", "%s%n"))), "%s%n");
}

TEST(Texts, FromUtf8) {
  EXPECT_TRUE(from_utf8(nullptr).isNull());
  EXPECT_TRUE(from_utf8("abc", 0).isNull());
  EXPECT_TRUE(from_utf8("\0", 1).isNull());
  EXPECT_EQ(from_utf8("\xc3\xa4"), QString(QChar(0xe4)));
  // A byte sequence that is not valid UTF-8 is read as Latin-1 instead. The same holds for a
  // sequence cut off by the length argument, as in the next line.
  EXPECT_EQ(from_utf8("\xe4"), QString(QChar(0xe4)));
  EXPECT_EQ(from_utf8("a\xc3", 2), QString::fromLatin1("a\xc3")); // cut sequence
  // The length counts bytes: three for "abc" and two for the umlaut. The rest of the buffer is
  // ignored.
  EXPECT_EQ(from_utf8("abc\xc3\xa4xyz", 5), QString("abc") + QChar(0xe4));
}

TEST(Texts, SizeText) {
  // Units step by 1024 and show three significant digits. 1536 / 1024 gives 1.5, while 1048575
  // bytes are just under 1024 KB and become 1.02e+03 without moving up to MB. TB is the last unit,
  // so 1024 TB stay TB.
  struct Case {
    uint64_t bytes;
    const char *text;
  } cases[] = {{0, "0 Bytes"},
               {1023, "1023 Bytes"},
               {1024, "1 KB"},
               {1536, "1.5 KB"},
               {1048575, "1.02e+03 KB"},
               {1048576, "1 MB"},
               {uint64_t(5) << 30, "5 GB"},
               {uint64_t(3) << 40, "3 TB"},
               {uint64_t(1) << 50, "1.02e+03 TB"}};
  for (const Case &c : cases)
    EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

TEST(LocalUser, LoginNameIsTheRealUsersName) {
  // The stale text shows that a successful call clears the error, instead of leaving what was
  // there.
  QString err = "stale";
  EXPECT_EQ(login_name(&err), runId({"-run"}).value(0));
  EXPECT_TRUE(err.isEmpty());
}

TEST(LocalUser, GroupNamesMatchId) {
  // `id -G` lists the effective group first, then the supplementary ones.
  const QStringList ids = runId({"-G"});
  const QStringList names = runId({"-Gn"});
  // Sets are compared because neither the order nor repeated groups matter here.
  QSet<QString> want(names.begin(), names.end());
  QStringList got = group_names();
  QSet<QString> have(got.begin(), got.end());
  have.insert(names.value(0)); // the effective group may be missing from getgroups
  EXPECT_EQ(have, want);
}

// Runs in a death-test child: sets the groups, so nothing needs restoring.
int manyGroupsChild() {
  // 150 groups: root's, then ids without a group entry.
  std::vector<gid_t> gids{0};
  // Root's group plus 149 made-up ids gives 150. A group without a name must keep its place as a
  // null string, so that the result has one entry for each group. The exit codes 3 and 4 mean that
  // the groups could not be set, 1 that a check failed.
  for (gid_t g = 4000000; gids.size() < 150; ++g)
    gids.push_back(g);
  if (setgroups(gids.size(), gids.data()) != 0)
    return 3;
  QStringList names = group_names();
  bool ok = names.size() == 150 && names[0] == "root";
  for (int i = 1; i < names.size(); ++i)
    ok = ok && names[i].isNull();
  // And what id(1) shows for the same groups.
  gid_t three[] = {0, 1, 2};
  if (setgroups(3, three) != 0)
    return 4;
  names = group_names();
  const QStringList id = runId({"-Gn"});
  ok = ok && names.size() == 3;
  for (const QString &n : names)
    ok = ok && id.contains(n);
  return ok ? 0 : 1;
}

TEST(LocalUserDeathTest, EveryGroupHoweverManyAndUnnamedOnes) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to set supplementary groups";
  kit::useThreadsafeDeathTests();
  // _exit ends the child at once, without running exit handlers or destructors that belong to the
  // test process.
  EXPECT_EXIT(_exit(manyGroupsChild()), testing::ExitedWithCode(0), "");
}

TEST(Processes, AliveOwnForeignAndGone) {
  EXPECT_EQ(process_status(getpid()), ProcessStatus::Own);
  EXPECT_TRUE(process_alive(getpid()));
  // 0 and negative pids name process groups; never "alive".
  for (int pid : {0, -1, -getpid(), INT_MIN}) {
    EXPECT_EQ(process_status(pid), ProcessStatus::Gone) << pid;
    EXPECT_FALSE(process_alive(pid)) << pid;
  }
  pid_t child = fork();
  if (child == 0)
    _exit(0);
  ASSERT_GT(child, 0);
  // The child must be reaped before the check. Until then it is a zombie whose pid still exists,
  // and the status would not be Gone.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(process_status(child), ProcessStatus::Gone);
  EXPECT_FALSE(process_alive(child));
}

TEST(ProcessesDeathTest, ForeignProcessExistsButIsNotOurs) {
  kit::useThreadsafeDeathTests();
  // Without root, process 1 serves as the foreign process. With root, the child below gives up its
  // user id and then looks back at its parent, which still runs as root.
  if (geteuid() != 0) {
    EXPECT_EQ(process_status(1), ProcessStatus::Foreign);
    EXPECT_TRUE(process_alive(1));
    return;
  }
  // The death-test child asks about the test process, its parent.
  EXPECT_EXIT(
      {
        const int parent = getppid();
        if (setuid(65534) != 0)
          _exit(3);
        _exit(process_status(parent) == ProcessStatus::Foreign && process_alive(parent) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(Tree, DirectorySizeCountsOnlyRealFilesAndNeverFollowsLinks) {
  // The sum is 26. The links add nothing, neither their own size nor that of their target, and a
  // trailing slash on the path changes nothing.
  EXPECT_EQ(directory_size(QFile::encodeName(src)), 3 + 5 + 7 + 11);
  EXPECT_EQ(directory_size(QFile::encodeName(src + "/")), 3 + 5 + 7 + 11);
  EXPECT_EQ(directory_size(QFile::encodeName(tmp.filePath("missing"))), 0);
}

// Names that are no valid UTF-8 are files like any other.
TEST(Directories, SizeAndRemoveSeeEveryName) {
  QTemporaryDir tmp;
  const QByteArray root = QFile::encodeName(tmp.filePath("tree"));
  ASSERT_EQ(::mkdir(root.constData(), 0700), 0);
  // O_EXCL makes a name that is already taken fail instead of reusing the file. An ASSERT inside
  // the lambda leaves the lambda alone, not the test.
  auto put = [](const QByteArray &p, int size) {
    const int fd = ::open(p.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << p.constData();
    ASSERT_EQ(::write(fd, QByteArray(size, 'x').constData(), size_t(size)), size);
    ::close(fd);
  };
  put(root + "/ok", 10);
  put(root + "/\xff\xfe", 100);
  // The literal is split since "d" is a hex digit and would otherwise become part of the escape.
  ASSERT_EQ(::mkdir((root + "/\xe4"
                            "dir")
                        .constData(),
                    0700),
            0);
  put(root + "/\xe4"
             "dir/f",
      1000);
  put(root + "/\xe4"
             "dir/\x80",
      3);
  // The sizes differ so clearly that a wrong sum names the file that was missed. Without the one
  // called \x80, for instance, 1113 becomes 1110.
  EXPECT_EQ(directory_size(root), 10 + 100 + 1000 + 3);
  EXPECT_TRUE(remove_directory(QFile::decodeName(root)));
  struct stat st;
  EXPECT_NE(::lstat(root.constData(), &st), 0);
  // A plain file is not a directory: it stays, and the answer is false.
  put(root, 5);
  EXPECT_FALSE(remove_directory(QFile::decodeName(root)));
  EXPECT_EQ(::lstat(root.constData(), &st), 0);
}

TEST_F(Tree, RemoveDirectoryRemovesLinksNotTheirTargets) {
  EXPECT_TRUE(remove_directory(src));
  EXPECT_FALSE(QFileInfo::exists(src));
  EXPECT_EQ(QFileInfo(outside + "/big").size(), 100000);
  // A directory that does not exist counts as removed, so a second call also answers true.
  EXPECT_TRUE(remove_directory(src)); // already gone
}

TEST_F(Tree, RemoveDirectoryOnALinkRemovesOnlyTheLink) {
  const QString link = tmp.filePath("link_to_outside");
  ASSERT_TRUE(QFile::link(outside, link));
  // The path itself is a link here, not an entry inside the tree. The link goes and the folder it
  // names keeps its content.
  EXPECT_TRUE(remove_directory(link));
  EXPECT_FALSE(QFileInfo(link).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(outside + "/big"));
}

TEST_F(Tree, CopyDirectoryStaysInsideTheTree) {
  const QString dst = tmp.filePath("dst");
  ASSERT_TRUE(copy_directory(src, dst));
  EXPECT_EQ(kit::ScratchHome::readFile(dst + "/a"), "aaa");
  // A relative link is copied with its text unchanged, so it now leads to the copy of "a" and not
  // back into the source. The link sub/loop further down likewise resolves to dst.
  EXPECT_EQ(QFileInfo(dst + "/in_link").symLinkTarget(), dst + "/a");
  EXPECT_EQ(kit::ScratchHome::readFile(dst + "/sub/b"), "bbbbbbb");
  EXPECT_EQ(kit::ScratchHome::readFile(dst + "/.hdir/c"), "ccccccccccc");
  EXPECT_FALSE(QFileInfo::exists(dst + "/.hidden")); // hidden files stay behind
  EXPECT_FALSE(QFileInfo::exists(dst + "/out_link"));
  EXPECT_FALSE(QFileInfo::exists(dst + "/out_dir"));
  EXPECT_EQ(QFileInfo(dst + "/sub/loop").symLinkTarget(), dst);
  EXPECT_FALSE(QFileInfo(dst + "/self").isSymLink());
  EXPECT_FALSE(QFileInfo(dst + "/broken").isSymLink());
  // The sum is 21: the 26 bytes of the source without the 5 of .hidden. The hidden folder .hdir is
  // copied with its 11 bytes, since the rule leaves out hidden files but not hidden folders.
  EXPECT_EQ(directory_size(QFile::encodeName(dst)), 3 + 7 + 11);
}

namespace {

// Turns names and content into printable ASCII for failure messages. The byte 0xff becomes "\xff".
// Bytes above 0x7e fail one of the two comparisons whether char is signed or not.
QByteArray shown(const QByteArray &bytes) {
  QByteArray out;
  for (const char c : bytes)
    out += (c >= 0x20 && c < 0x7f) ? QByteArray(1, c) : "\\x" + QByteArray(1, c).toHex();
  return out;
}

// Takes the path as bytes, so names that are no valid UTF-8 can be opened. A file that cannot be
// opened gives the same empty result as an empty one. A link as the last part of the path is not
// followed.
QByteArray rawRead(const QByteArray &path) {
  QByteArray data;
  const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW);
  char buf[4096];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;)
    data.append(buf, int(n));
  if (fd >= 0)
    ::close(fd);
  return data;
}

// The mode is set on the open descriptor after writing. So even a file of mode 0 or 0444 can be
// filled, and the umask has no say in the result.
bool rawWrite(const QByteArray &path, const QByteArray &data, mode_t mode) {
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  const bool ok = fd >= 0 && ::write(fd, data.constData(), size_t(data.size())) == data.size() &&
                  ::fchmod(fd, mode) == 0;
  if (fd >= 0)
    ::close(fd);
  return ok;
}

// Every entry below dir by its raw relative name: "d <mode>", "f <mode>
// <bytes>" or "l <target>", so two trees compare whole.
using Listing = std::map<QByteArray, QByteArray>;
// Walks the tree by lstat, so a link is recorded with its target text and not entered. Link loops
// therefore cannot make the recursion endless. The top directory gets no entry of its own.
void listTree(const QByteArray &dir, const QByteArray &rel, Listing &out) {
  DIR *d = ::opendir(dir.constData());
  if (!d) {
    // Marks the directory's own entry, so a folder that could not be listed does not look like an
    // empty one.
    out[rel] += " unreadable";
    return;
  }
  while (const dirent *e = ::readdir(d)) {
    const QByteArray n(e->d_name);
    if (n == "." || n == "..")
      continue;
    const QByteArray path = dir + '/' + n, name = rel.isEmpty() ? n : rel + '/' + n;
    struct stat st;
    if (::lstat(path.constData(), &st) != 0)
      continue;
    const QByteArray mode = QByteArray::number(st.st_mode & 07777, 8);
    if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      // readlink writes no closing NUL, so the returned length bounds the text. A failure gives
      // -1, which is raised to 0 and so becomes an empty target.
      const ssize_t len = ::readlink(path.constData(), buf, sizeof buf);
      out[name] = "l " + QByteArray(buf, int(std::max<ssize_t>(len, 0)));
    } else if (S_ISDIR(st.st_mode)) {
      out[name] = "d " + mode;
      listTree(path, name, out);
    } else {
      out[name] = (S_ISREG(st.st_mode) ? "f " : "special ") + mode + " " + rawRead(path);
    }
  }
  ::closedir(d);
}

// Looks both ways: entries wanted but missing or different, then entries that nobody wanted. An
// empty list means that the trees are equal.
QStringList differences(const Listing &want, const Listing &got) {
  QStringList f;
  for (const auto &w : want) {
    const auto g = got.find(w.first);
    if (g == got.end())
      f << QString::fromLatin1("missing " + shown(w.first) + " (" + shown(w.second) + ")");
    else if (g->second != w.second)
      f << QString::fromLatin1(shown(w.first) + ": got " + shown(g->second) + " want " +
                               shown(w.second));
  }
  for (const auto &g : got)
    if (!want.count(g.first))
      f << QString::fromLatin1("extra " + shown(g.first) + " (" + shown(g.second) + ")");
  return f;
}

// Runs the cases as this process's user and, when that is root, once more in
// a child that has become nobody: file modes mean nothing to root. Each pass
// gets a directory of its own, owned by the user that runs it. The child
// re-runs the test from the start; it finds the parent's directory in the
// environment, so it neither repeats the first pass nor leaves a directory.
void asRootAndAsNobody(const std::function<QStringList(const QByteArray &base, bool root)> &cases) {
  static const char kShared[] = "TOLVAR_TEST_NOBODY_DIR";
  const uid_t nobody = 65534;
  // Set when this process is the re-run child. It then skips the first pass and goes straight to
  // the death test below.
  const QByteArray shared = qgetenv(kShared);
  std::unique_ptr<QTemporaryDir> tmp;
  QByteArray top = shared;
  if (shared.isEmpty()) {
    tmp = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(tmp->isValid());
    top = QFile::encodeName(tmp->path());
    const bool root = ::geteuid() == 0;
    ASSERT_EQ(::mkdir((top + "/mine").constData(), 0755), 0);
    const QStringList failures = cases(top + "/mine", root);
    EXPECT_TRUE(failures.isEmpty()) << failures.join('\n').toStdString();
    // Names that are no valid UTF-8 are beyond QTemporaryDir's clean-up.
    EXPECT_TRUE(remove_directory(QFile::decodeName(top + "/mine")));
    if (!root)
      return;
    // QTemporaryDir makes its folder accessible to the owner alone. Without this the user nobody
    // could not reach "theirs" inside it.
    ASSERT_EQ(::chmod(top.constData(), 0755), 0);
    ASSERT_EQ(::mkdir((top + "/theirs").constData(), 0755), 0);
    ASSERT_EQ(::chown((top + "/theirs").constData(), nobody, nobody), 0);
    // This must happen before the death test, because the child inherits the environment when it
    // is started.
    qputenv(kShared, top);
  }
  kit::useThreadsafeDeathTests();
  // The groups go first and the user id last, as setuid takes away the right to change the others.
  // Exit code 3 means that the change of user failed. Failure lines go to stderr, because the
  // child's exit code tells just pass or fail.
  EXPECT_EXIT(
      {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
          _exit(3);
        const QStringList f = cases(top + "/theirs", false);
        for (const QString &line : f)
          std::cerr << line.toStdString() << "\n";
        _exit(f.isEmpty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // A later call in the same process would otherwise take itself for the child and skip its first
  // pass.
  qunsetenv(kShared);
  EXPECT_TRUE(remove_directory(QFile::decodeName(top + "/theirs")));
}

} // namespace

// A tree this user unpacked goes whole, read-only and closed folders too,
// and never through a link: what a link names keeps its entries and modes.
TEST(Directories, RemoveOwnTreeOpensItsFoldersButNothingOutside) {
  asRootAndAsNobody([](const QByteArray &base, bool) {
    QStringList f;
    const QByteArray tree = base + "/tree", out = base + "/outside";
    // The list names parents before their children, since mkdir makes one level at a time.
    for (const QByteArray &d : {tree, out, tree + "/ro", tree + "/ro/deep", tree + "/closed"})
      if (::mkdir(d.constData(), 0755) != 0)
        return QStringList{"mkdir failed"};
    if (!rawWrite(tree + "/ro/deep/f", "f", 0444) || !rawWrite(tree + "/closed/g", "g", 0600) ||
        !rawWrite(out + "/kept", "kept", 0644) ||
        ::symlink("../outside", (tree + "/ro/out").constData()) != 0)
      return QStringList{"cannot fill the tree"};
    // The permissions are taken away after filling, because an ordinary user cannot create entries
    // in a folder without write permission. For the same reason remove_own_tree has to open these
    // folders before it can empty them.
    for (const char *d : {"/ro/deep", "/ro"})
      ::chmod((tree + d).constData(), 0555);
    ::chmod((tree + "/closed").constData(), 0);
    ::chmod(out.constData(), 0555);
    if (!remove_own_tree(QFile::decodeName(tree)))
      f << "not removed";
    struct stat st;
    if (::lstat(tree.constData(), &st) == 0)
      f << "the tree is still there";
    // The folder behind the link has mode 0555 like the ones inside the tree, so opening it by way
    // of the link would show here. It is made writable again at the end, because clean-up has to
    // delete the file in it.
    if (::stat(out.constData(), &st) != 0 || (st.st_mode & 07777) != 0555)
      f << "the folder behind the link changed";
    if (rawRead(out + "/kept") != "kept")
      f << "the file behind the link changed";
    ::chmod(out.constData(), 0755);
    return f;
  });
}

// A process of the user swaps a link in for a read-only folder while the tree
// goes, round after round: the folder the link names keeps its mode.
TEST(Directories, RemoveOwnTreeNeverChangesTheFolderOfALinkSwappedIn) {
  asRootAndAsNobody([](const QByteArray &base, bool) {
    QStringList f;
    const QByteArray tree = base + "/tree", out = base + "/outside";
    if (::mkdir(out.constData(), 0700) != 0)
      return QStringList{"mkdir failed"};
    // Whether a swap falls into a critical moment is a matter of timing, hence the many rounds.
    // The loop ends at the first failure, so the report names that round.
    for (int round = 1; round <= 3000 && f.isEmpty(); ++round) {
      if (::mkdir(tree.constData(), 0755) != 0 || ::mkdir((tree + "/ro").constData(), 0555) != 0 ||
          ::symlink("../outside", (tree + "/link").constData()) != 0)
        return QStringList{"cannot make the tree"};
      {
        // The swapper lives for this block alone, so the checks afterwards look at a tree that no
        // longer changes. The result of the removal is ignored: a swap may make it fail, and what
        // counts is the folder outside.
        kit::NameSwapper swapper(tree + "/ro", tree + "/link");
        remove_own_tree(QFile::decodeName(tree));
      }
      struct stat st;
      if (::stat(out.constData(), &st) != 0 || (st.st_mode & 07777) != 0700)
        f << QStringLiteral("round %1: the folder behind the link has mode %2")
                 .arg(round)
                 .arg(st.st_mode & 07777, 0, 8);
      // What a round left: an empty folder and the link.
      if (!remove_directory(QFile::decodeName(tree)))
        return f << "the rest of the tree not removed";
    }
    return f;
  });
}

// The copy equals the source except for what the link rule and the hidden
// file rule leave out, whatever bytes the names hold; modes come along, also
// a read-only directory's.
TEST(Directories, CopyKeepsEveryNameAndFollowsTheLinkRule) {
  asRootAndAsNobody([](const QByteArray &base, bool) {
    QStringList f;
    const QByteArray src = base + "/src", out = base + "/outside", dst = base + "/dst";
    // The folders start with mode 0700 so that they can be filled. Their final modes are set
    // further down, after the files and links exist.
    for (const QByteArray &d : {src, out, src + "/sub",
                                src + "/\xe4"
                                      "dir",
                                src + "/.hdir", src + "/ro"})
      if (::mkdir(d.constData(), 0700) != 0)
        return QStringList{"mkdir failed"};
    struct File {
      const char *name;
      QByteArray bytes;
      mode_t mode;
    };
    // The modes differ from file to file, so a copy that used one fixed mode would show. The names
    // include bytes that are no valid UTF-8.
    const File files[] = {
        {"a", "aaa", 0640},
        {"run", "#!/bin/sh\n", 0755},
        {"\xff\xfe", QByteArray(100, 'x'), 0600},
        {"\xe4"
         "dir/\x80",
         "eee", 0644},
        {"sub/b", "bbbbbbb", 0600},
        {".hidden", "h", 0600},
        {".hdir/c", "c", 0600},
        {"ro/f", "fff", 0444},
    };
    for (const File &x : files)
      if (!rawWrite(src + '/' + x.name, x.bytes, x.mode))
        return QStringList{"cannot write " + QString::fromLatin1(shown(x.name))};
    if (!rawWrite(out + "/big", "outside", 0644))
      return QStringList{"cannot write outside"};
    struct Link {
      const char *name;
      QByteArray target;
      bool copied;
    };
    // A link is copied when its relative target exists and the way there stays inside the tree.
    // "./../sub/b" in sub goes up to src and down again, so it is kept. "../src/a" leaves src and
    // comes back, "out_dir_rel/big" passes through a link that leads out, and absolute targets are
    // dropped even when they point inside.
    const Link links[] = {
        {"file_in", "a", true},
        {"dir_in", "sub", true},
        {"\xfflink",
         "\xe4"
         "dir/\x80",
         true},
        {"\xe4"
         "dir/up",
         "../a", true},
        {"sub/loop", "..", true},
        {"sub/b_again", "./../sub/b", true},
        {"sub/out_rel", "../../outside/big", false},
        {"out_dir_rel", "../outside", false},
        {"through_out", "out_dir_rel/big", false},
        {"out_abs", out + "/big", false},
        {"out_dir_abs", out, false},
        {"abs_in", src + "/a", false},
        {"back_in", "../src/a", false},
        {"dangling", "nowhere", false},
        {"dangling_dir", "sub/nowhere/", false},
        {"self", "self", false},
        {".hidden_link", "a", false},
    };
    for (const Link &l : links)
      if (::symlink(l.target.constData(), (src + '/' + l.name).constData()) != 0)
        return QStringList{"cannot link " + QString::fromLatin1(shown(l.name))};
    ::chmod((src + "/\xe4"
                   "dir")
                .constData(),
            0750);
    ::chmod((src + "/ro").constData(), 0555);
    ::chmod(src.constData(), 0751);

    // The expected tree is the source as it really is, modes included, minus the entries left out
    // by rule. Listing it after the chmod calls is what makes the read-only folder's 0555 part of
    // the comparison.
    Listing want;
    listTree(src, "", want);
    want.erase(".hidden");
    for (const Link &l : links)
      if (!l.copied)
        want.erase(l.name);
    if (!copy_directory(QFile::decodeName(src), QFile::decodeName(dst)))
      f << "copy gave false";
    Listing got;
    listTree(dst, "", got);
    f << differences(want, got);
    // listTree records what is below a directory and not the directory itself, so the mode 0751 of
    // the top needs its own check. The "ro" folders are then made writable, because a user other
    // than root could not delete the files in them.
    struct stat st;
    if (::stat(dst.constData(), &st) != 0 || (st.st_mode & 07777) != 0751)
      f << "destination mode not the source's";
    ::chmod((src + "/ro").constData(), 0755);
    ::chmod((dst + "/ro").constData(), 0755);
    return f;
  });
}

// Anything but the rules above that cannot be copied makes the answer false.
TEST(Directories, CopyThatCannotBeWholeIsFalse) {
  asRootAndAsNobody([](const QByteArray &base, bool root) {
    struct Case {
      const char *name;
      std::function<bool(const QByteArray &src, const QByteArray &dst)> setUp;
      bool rootCopies; // root reads and writes whatever the modes say
    };
    // Each entry adds one obstacle to a source that already holds the file "a". The destination
    // may exist beforehand: root succeeds with the read-only one, so an existing folder alone is
    // no reason to fail.
    const Case cases[] = {
        {"FIFO",
         [](const QByteArray &s, const QByteArray &) {
           // A FIFO is neither file, folder nor link. It makes the copy incomplete for root as
           // well, since no permission is involved.
           return ::mkfifo((s + "/pipe").constData(), 0600) == 0;
         },
         false},
        {"unreadable file",
         [](const QByteArray &s, const QByteArray &) { return rawWrite(s + "/secret", "s", 0); },
         true},
        {"unreadable directory",
         [](const QByteArray &s, const QByteArray &) {
           return ::mkdir((s + "/closed").constData(), 0700) == 0 &&
                  rawWrite(s + "/closed/f", "f", 0600) &&
                  ::chmod((s + "/closed").constData(), 0) == 0;
         },
         true},
        {"read-only destination",
         [](const QByteArray &, const QByteArray &d) { return ::mkdir(d.constData(), 0500) == 0; },
         true},
        {"name taken in the destination",
         [](const QByteArray &, const QByteArray &d) {
           // Every source contains "a", so this file collides with it. Existing files are not
           // overwritten, whoever runs the copy.
           return ::mkdir(d.constData(), 0700) == 0 && rawWrite(d + "/a", "old", 0600);
         },
         false},
        {"file where a directory goes",
         [](const QByteArray &s, const QByteArray &d) {
           return ::mkdir((s + "/sub").constData(), 0700) == 0 &&
                  rawWrite(s + "/sub/f", "f", 0600) && ::mkdir(d.constData(), 0700) == 0 &&
                  rawWrite(d + "/sub", "old", 0600);
         },
         false},
    };
    QStringList f;
    int n = 0;
    for (const Case &c : cases) {
      // A numbered folder for each case keeps leftovers of one from affecting the next. A failed
      // set-up is reported and the remaining cases still run.
      const QByteArray dir = base + "/" + QByteArray::number(n++);
      const QByteArray src = dir + "/src", dst = dir + "/dst";
      if (::mkdir(dir.constData(), 0700) != 0 || ::mkdir(src.constData(), 0700) != 0 ||
          !rawWrite(src + "/a", "aaa", 0600) || !c.setUp(src, dst)) {
        f << QStringLiteral("%1: set-up failed").arg(c.name);
        continue;
      }
      // For the unreadable file root expects true and nobody expects false. For the FIFO both
      // expect false.
      const bool want = root && c.rootCopies;
      if (copy_directory(QFile::decodeName(src), QFile::decodeName(dst)) != want)
        f << QStringLiteral("%1: result not %2").arg(c.name).arg(want);
    }
    return f;
  });
}

// A disk that fills up mid-file gives false and leaves no partial file.
TEST(DirectoriesDeathTest, CopyOntoAFullDiskIsFalseAndLeavesNoPartFile) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "mounting a small file system needs root";
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QByteArray src = QFile::encodeName(tmp.filePath("src"));
  const QByteArray full = QFile::encodeName(tmp.filePath("full"));
  ASSERT_EQ(::mkdir(src.constData(), 0700), 0);
  ASSERT_EQ(::mkdir(full.constData(), 0700), 0);
  // 256 KiB cannot fit into the 64 KiB file system mounted below, so writing fails partway through
  // the file.
  ASSERT_TRUE(rawWrite(src + "/big", QByteArray(256 * 1024, 'b'), 0600));
  kit::useThreadsafeDeathTests();
  // The child gets a private mount namespace, so the small file system is not visible outside it.
  // Exit code 3 means that the mount failed, 1 that the copy claimed success, and 2 that a partial
  // file was left behind.
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", full.constData(), "tmpfs", 0, "size=64k,mode=0700") != 0)
          _exit(3);
        struct stat st;
        const int code = copy_directory(QFile::decodeName(src), QFile::decodeName(full + "/dst"))
                             ? 1
                         : ::lstat((full + "/dst/big").constData(), &st) == 0 ? 2
                                                                              : 0;
        // The child's own directory: it ends without running destructors.
        ::umount2(full.constData(), MNT_DETACH);
        remove_directory(tmp.path());
        _exit(code);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(Tree, CopyDirectoryFailsOnAnExistingFileAndOnAMissingSource) {
  const QString dst = tmp.filePath("dst");
  ASSERT_TRUE(writeBytes(dst + "/a", "old"));
  EXPECT_FALSE(copy_directory(src, dst));
  EXPECT_EQ(kit::ScratchHome::readFile(dst + "/a"), "old");
  EXPECT_FALSE(copy_directory(tmp.filePath("missing"), tmp.filePath("dst2")));
}

TEST_F(Tree, CopyDirectoryIntoItselfEnds) {
  ASSERT_TRUE(copy_directory(src, src + "/sub/copy"));
  EXPECT_EQ(kit::ScratchHome::readFile(src + "/sub/copy/a"), "aaa");
  // The destination lies inside the source. The copy must leave out its own output, or each level
  // would contain another one without end.
  EXPECT_FALSE(QFileInfo::exists(src + "/sub/copy/sub/copy"));
}

TEST(Files, PatchFileMarker) {
  QTemporaryDir tmp;
  const QString path = tmp.filePath("viewer");
  const QByteArray path8 = QFile::encodeName(path);
  const QByteArray marker(tag::marker());
  const int len = 1000;
  // Writes a file of dots with the marker at the given offset, or without any for -1, and returns
  // its content for the later comparison.
  auto fileWithMarkerAt = [&](int off, int length) {
    QByteArray d(length, '.');
    if (off >= 0)
      d.replace(off, marker.size(), marker);
    writeBytes(path, d);
    return d;
  };
  // With 1000 bytes the last offset searched is 899. The area holds 247 bytes, so 246 characters
  // and the NUL just fit and 247 do not. At offset 899, 101 characters and the NUL would end at
  // 1001, past the end of the file.
  struct Case {
    int length, off;
    QByteArray option;
    int result;
  } cases[] = {
      {100, 0, "-netz x", -1},                    // 100 bytes or less: never
      {len, len - 101, "-netz x", 0},             // last searched offset
      {len, len - 100, "-netz x", -1},            // not searched
      {len, 10, "netz x", -1},                    // option must start with '-'
      {len, 10, QByteArray(246, '-'), 0},         // fills the area with its NUL
      {len, 10, QByteArray(247, '-'), -1},        // one byte past the area
      {len, len - 101, QByteArray(101, '-'), -1}, // past the end of the file
      {len, -1, "-netz x", -1},                   // no marker
  };
  for (const Case &c : cases) {
    const QByteArray before = fileWithMarkerAt(c.off, c.length);
    EXPECT_EQ(patch_file_marker(path8.constData(), c.option.constData(), marker.constData()),
              c.result)
        << c.length << "@" << c.off << " " << c.option.size();
    QByteArray after = kit::ScratchHome::readFile(path);
    ASSERT_EQ(after.size(), before.size());
    if (c.result == 0) {
      QByteArray want = before;
      // The option and its NUL overwrite the start of the marker, and any bytes after them stay as
      // they were. The file keeps its length, so the bytes behind the area do not move.
      want.replace(c.off, c.option.size() + 1, c.option + '\0');
      EXPECT_EQ(after, want);
    } else {
      EXPECT_EQ(after, before) << "file changed on failure";
    }
  }
  EXPECT_EQ(patch_file_marker(nullptr, "-a", "m"), -1);
  EXPECT_EQ(patch_file_marker(path8.constData(), "", "m"), -1);
  EXPECT_EQ(patch_file_marker(QFile::encodeName(tmp.filePath("missing")).constData(), "-a", "m"),
            -1);
}

TEST(Files, DesktopMakeDirEmptyFileDiskSpace) {
  {
    kit::ScratchHome home;
    Text d(desktop_dir());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(QString::fromLocal8Bit(d.get()), home.home() + "/Desktop");
    EXPECT_TRUE(QFileInfo(home.home() + "/Desktop").isDir());
    EXPECT_EQ(desktop_dir_qstring(), home.home() + "/Desktop");
    // The folder is derived from HOME. Without it there is no path to give: the C form answers
    // null and the QString form an empty text.
    qunsetenv("HOME");
    EXPECT_EQ(desktop_dir(), nullptr);
    EXPECT_TRUE(desktop_dir_qstring().isEmpty());
  }
  QTemporaryDir tmp;
  EXPECT_EQ(make_dir(nullptr), -1);
  // An existing directory counts as success, while a missing parent is an error, because one level
  // is made and not a whole path.
  EXPECT_EQ(make_dir(QFile::encodeName(tmp.path()).constData()), 0);
  EXPECT_EQ(make_dir(QFile::encodeName(tmp.filePath("n")).constData()), 0);
  EXPECT_TRUE(QFileInfo(tmp.filePath("n")).isDir());
  EXPECT_NE(make_dir(QFile::encodeName(tmp.filePath("x/y")).constData()), 0);

  writeBytes(tmp.filePath("f"), "content");
  EXPECT_EQ(create_empty_file(tmp.filePath("f")), 0);
  EXPECT_EQ(QFileInfo(tmp.filePath("f")).size(), 0);
  EXPECT_EQ(create_empty_file(tmp.filePath("no/f")), ENOENT);

  EXPECT_GT(free_disk_space(QFile::encodeName(tmp.path()).constData()), 0);
  EXPECT_GT(disk_block_size, 0);
  // When the space cannot be determined, a fixed large number is returned, and the global takes
  // the same value. A caller cannot tell a missing path from a large disk by the result.
  EXPECT_EQ(free_disk_space(QFile::encodeName(tmp.filePath("missing")).constData()), 9000000);
  EXPECT_EQ(free_disk_space_kb, 9000000);
}

TEST(Files, CreateEmptyFileIsPrivateAndNeverFollowsALink) {
  QTemporaryDir tmp;
  auto mode = [](const QString &p) {
    struct stat st;
    return ::lstat(QFile::encodeName(p).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  };
  // New files are 0600 whatever the umask says.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0777)}) {
    const mode_t old = ::umask(mask);
    const QString f = tmp.filePath(QStringLiteral("new%1").arg(mask));
    EXPECT_EQ(create_empty_file(f), 0);
    ::umask(old);
    EXPECT_EQ(mode(f), 0600) << mask;
  }
  // An existing file is emptied and keeps its mode.
  const QString kept = tmp.filePath("kept");
  writeBytes(kept, "content");
  ASSERT_TRUE(QFile::setPermissions(kept, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
  EXPECT_EQ(create_empty_file(kept), 0);
  EXPECT_EQ(QFileInfo(kept).size(), 0);
  EXPECT_EQ(mode(kept), 0604);
  // A link, to a file or to nowhere, is left alone and so is its target.
  const QString target = tmp.filePath("target"), link = tmp.filePath("link");
  writeBytes(target, "keep me");
  ASSERT_TRUE(QFile::link(target, link));
  // ELOOP is what open reports for a link that it was told not to follow. The dangling link below
  // gets the same answer, and no file appears at the place it names.
  EXPECT_EQ(create_empty_file(link), ELOOP);
  EXPECT_EQ(kit::ScratchHome::readFile(target), "keep me");
  const QString dangling = tmp.filePath("dangling");
  ASSERT_TRUE(QFile::link(tmp.filePath("made_through_link"), dangling));
  EXPECT_EQ(create_empty_file(dangling), ELOOP);
  EXPECT_FALSE(QFileInfo::exists(tmp.filePath("made_through_link")));
}

TEST(Files, FindFileAlternativeAsksAndRemembers) {
  QTemporaryDir tmp;
  const QString real = tmp.filePath("report");
  writeBytes(real, "x");
  writeBytes(tmp.filePath("dot."), "x");
  EXPECT_EQ(find_file_alternative(real), real);
  {
    // The name with a trailing blank does not exist, but the one without it does and is offered.
    // The steps from here on build on each other, because answers are remembered between calls.
    kit::ModalAnswerer answer;
    answer.expect(QString("Die Datei '%1 ' existiert nicht.\nDie Automatische Korrektur hat die "
                          "Datei '%2' als Alternative ausgewählt.\nSoll die Alternative benutzt "
                          "werden?")
                      .arg(real, real),
                  QMessageBox::No);
    EXPECT_TRUE(find_file_alternative(real + " ").isEmpty());
  }
  {
    kit::ModalAnswerer answer;
    answer.expect("Soll die Alternative benutzt werden?", QMessageBox::YesToAll,
                  kit::Match::Contains);
    EXPECT_EQ(find_file_alternative(real + "  "), real);
  }
  {
    kit::ModalAnswerer noBoxes; // Yes to All holds
    // This proposal adds a dot instead of removing a blank. It is accepted without a question
    // because the earlier Yes to All is still in force.
    EXPECT_EQ(find_file_alternative(tmp.filePath("dot")), tmp.filePath("dot."));
  }
  const QString missing = tmp.filePath("missing");
  {
    // No alternative exists for this name, so the box reports the missing file and asks whether
    // such reports should go on. The answer No silences the next call, until the flags are reset.
    kit::ModalAnswerer answer;
    answer.expect(QString("Die Datei '%1' existiert nicht.\n\nWollen Sie diese Meldung weiterhin "
                          "bekommen?")
                      .arg(missing),
                  QMessageBox::No);
    EXPECT_TRUE(find_file_alternative(missing).isEmpty());
    ASSERT_EQ(answer.seen().size(), 1);
    EXPECT_EQ(answer.seen()[0].icon, QMessageBox::Critical);
  }
  {
    kit::ModalAnswerer noBoxes; // "No" stops the reports
    EXPECT_TRUE(find_file_alternative(missing).isEmpty());
  }
  reset_dont_ask_flags();
  {
    kit::ModalAnswerer answer;
    answer.expect("Wollen Sie diese Meldung weiterhin", QMessageBox::Yes, kit::Match::Contains);
    EXPECT_TRUE(find_file_alternative(missing).isEmpty());
  }
}

TEST(CacheNames, FileNamesAndItems) {
  // With the flag set, slashes become dashes. Given an empty directory the first slash stays and
  // the name keeps one folder level. -1 leaves the number off. Others are padded to four places,
  // in which a minus sign counts: -5 gives -005, and 12345 is not cut.
  int on = 1;
  EXPECT_EQ(cache_file_name("a/b/c", "", &on, 7), "a/b-c.MF_0007");
  EXPECT_EQ(cache_file_name("a/b/c", "d", &on, 7), "d/a-b-c.MF_0007");
  EXPECT_EQ(cache_file_name("a/b/c", "d", &on, -1), "d/a-b-c");
  EXPECT_EQ(cache_file_name("a/b/c", "d", nullptr, 12345), "d/a/b/c.MF_12345");
  // Other negative numbers keep their sign in front of the padding.
  EXPECT_EQ(cache_file_name("a", "d", nullptr, -5), "d/a.MF_-005");
  EXPECT_EQ(cache_file_name("a", "d", nullptr, -2), "d/a.MF_-002");
  EXPECT_EQ(cache_file_name("a", "d", nullptr, -1234), "d/a.MF_-1234");
  EXPECT_EQ(cache_file_name("a", "d", nullptr, INT_MIN), "d/a.MF_-2147483648");
  EXPECT_EQ(cache_file_name("a", "d", nullptr, 0), "d/a.MF_0000");
  EXPECT_TRUE(cache_file_name(nullptr, "d", nullptr, 1).isEmpty());
  EXPECT_TRUE(cache_file_name("a", nullptr, nullptr, 1).isEmpty());

  QTemporaryDir tmp;
  // An item finds its cache directory through its group and the group's record. A gap anywhere in
  // this chain must give an empty path, as the loop further down checks.
  CacheRecord rec{tmp.filePath("c1"), false};
  CacheGroup group{"CTxyz", &rec};
  CacheItem item{"s/1.dcm", &group};
  EXPECT_EQ(cache_path(&item), tmp.filePath("c1") + "/s/1.dcm");
  EXPECT_EQ(cache_file_name_for_item(&item, 3),
            QFile::encodeName(tmp.filePath("c1") + "/s/1.dcm.MF_0003"));
  // With this global set, the whole path is flattened to one name below the root: /t/c1/s/1.dcm
  // becomes /t-c1-s-1.dcm. It is cleared again afterwards because it would change the later
  // results.
  dicomdir_path = "/media/cd";
  EXPECT_EQ(cache_path(&item),
            QString(tmp.filePath("c1") + "/s/1.dcm").replace('/', '-').replace(0, 1, "/"));
  dicomdir_path = QByteArray();
  // The group's code is CTxyz. Both "CT" and "CTabc" match it, so what follows the first two
  // letters does not count.
  EXPECT_TRUE(item_code_matches(&item, "CT"));
  EXPECT_TRUE(item_code_matches(&item, "CTabc"));
  EXPECT_FALSE(item_code_matches(&item, "MR"));
  EXPECT_FALSE(item_code_matches(&item, nullptr));

  CacheItem orphan{"x", nullptr};
  CacheGroup noCache{"CT", nullptr};
  CacheItem noCacheItem{"x", &noCache};
  for (CacheItem *i : {static_cast<CacheItem *>(nullptr), &orphan, &noCacheItem}) {
    EXPECT_TRUE(cache_path(i).isEmpty());
    EXPECT_FALSE(recreate_cache_dir(i));
    EXPECT_FALSE(item_code_matches(i, "CT"));
  }

  // A plain file stands where the directory belongs. It has to give way, and the record notes that
  // the directory was created.
  writeBytes(rec.dir, "a file in the way");
  EXPECT_TRUE(recreate_cache_dir(&item));
  EXPECT_TRUE(QFileInfo(rec.dir).isDir());
  EXPECT_TRUE(rec.created);
}

TEST(Names, UniqueNameAndBuildTag) {
  cfg::client_uid = "9004";
  const QRegularExpression form("^pre\\.9004\\.\\d+\\.\\d{14}\\.(\\d+)$");
  auto m1 = form.match(QString::fromUtf8(unique_name("pre")));
  auto m2 = form.match(QString::fromUtf8(unique_name("pre")));
  ASSERT_TRUE(m1.hasMatch());
  ASSERT_TRUE(m2.hasMatch());
  // The last part is a counter that goes up by one with each call and wraps, so 65535 is followed
  // by 0. This keeps two names made within the same second apart.
  EXPECT_EQ(m2.captured(1).toUInt(), (m1.captured(1).toUInt() + 1) % 65536);
  char buf[65];
  // Filling the buffer first shows that the function writes the closing NUL itself. At most 64
  // characters are stored, which with the NUL uses all 65 bytes. Here the long prefix leaves no
  // room for the other parts.
  std::memset(buf, 'Z', sizeof buf);
  const std::string longPrefix(80, 'p');
  EXPECT_EQ(unique_name(buf, longPrefix.c_str()), buf);
  EXPECT_EQ(std::strlen(buf), 64u);
  EXPECT_EQ(std::string(buf), longPrefix.substr(0, 64));
  EXPECT_EQ(viewer_build_tag(), "MacViewer64-5.2.124422");
}

TEST(Streams, NibbleBytes) {
  QByteArray wire;
  {
    QDataStream out(&wire, QIODevice::WriteOnly);
    write_nibble_bytes(out, QByteArray("\x01\xab", 2));
  }
  // The length counts hex digits, not bytes: two bytes give 4. It is sent as eight nibbles, the
  // lowest first, one in each byte. The literal is split so that the "0" of the text does not join
  // the octal escape before it.
  EXPECT_EQ(wire, QByteArray("\x04\0\0\0\0\0\0\0"
                             "01ab",
                             12));
  QDataStream in(wire);
  EXPECT_EQ(read_nibble_bytes(in), QByteArray("\x01\xab", 2));
  EXPECT_EQ(in.status(), QDataStream::Ok);

  QByteArray big(300, '\x5a');
  QByteArray bigWire;
  {
    QDataStream out(&bigWire, QIODevice::WriteOnly);
    write_nibble_bytes(out, big);
  }
  // 300 bytes give 600 digits. The lowest nibble 8 comes first, then 5 and 2, followed by zeros.
  EXPECT_EQ(bigWire.left(8), QByteArray("\x08\x5\x2\0\0\0\0\0", 8)); // 600 = 0x258
  QDataStream bigIn(bigWire);
  EXPECT_EQ(read_nibble_bytes(bigIn), big);

  // The length field has to be checked against the data that is really there before it is used.
  // Eight nibbles of 15 would mean 4294967295 digits. Since an empty result alone says little, the
  // stream's status must report the failure as well.
  struct Hostile {
    QByteArray wire;
    const char *why;
  } cases[] = {
      {QByteArray("\x04\0\0", 3), "short length field"},
      {QByteArray("\x08\0\0\0\0\0\0\0"
                  "01ab",
                  12),
       "length beyond the data"},
      {QByteArray("\xf\xf\xf\xf\xf\xf\xf\xf"
                  "01",
                  10),
       "huge length"},
      {QByteArray("\x03\0\0\0\0\0\0\0"
                  "01a",
                  11),
       "odd length"},
      {QByteArray("\x04\0\0\0\0\0\0\0"
                  "0xzz",
                  12),
       "not hex"},
  };
  for (const Hostile &h : cases) {
    QDataStream s(h.wire);
    EXPECT_TRUE(read_nibble_bytes(s).isEmpty()) << h.why;
    EXPECT_NE(s.status(), QDataStream::Ok) << h.why;
  }
}

TEST(Geometry, DistancesAndPlaneAngles) {
  // The difference is (3, 4, 0), so the square is 9 + 16 = 25 and the distance 5.
  EXPECT_FLOAT_EQ(distance_squared({1, 2, 3}, {4, 6, 3}), 25);
  EXPECT_FLOAT_EQ(distance({1, 2, 3}, {4, 6, 3}), 5);
  // A plane's normal is the cross product of its two axes: (0, 0, 1) for axial, (0, 0, -1) for
  // flipped and (0, -1, 1) for tilted. The dot product keeps the sign and is not normalised, so
  // flipped gives -1 and tilted gives 1. The angle ignores the side and divides by the lengths: 1
  // / sqrt(2) gives 45 degrees.
  PlaneOrientation axial{{1, 0, 0}, {0, 1, 0}};
  PlaneOrientation sagittal{{0, 1, 0}, {0, 0, 1}};
  PlaneOrientation tilted{{1, 0, 0}, {0, 1, 1}}; // 45 degrees about x
  PlaneOrientation flipped{{0, 1, 0}, {1, 0, 0}};
  EXPECT_FLOAT_EQ(plane_normal_angle(&axial, &axial), 0);
  EXPECT_FLOAT_EQ(plane_normal_angle(&axial, &flipped), 0);
  EXPECT_NEAR(plane_normal_angle(&axial, &sagittal), 90, 1e-4);
  EXPECT_NEAR(plane_normal_angle(&axial, &tilted), 45, 1e-3);
  EXPECT_FLOAT_EQ(plane_normal_dot(&axial, &flipped), -1);
  EXPECT_FLOAT_EQ(plane_normal_dot(&axial, &tilted), 1);
  EXPECT_EQ(plane_normal_angle(nullptr, &axial), 0);
  // Parallel or zero axes give a zero normal: no plane, angle 0, never NaN.
  PlaneOrientation parallel{{1, 0, 0}, {2, 0, 0}}, zero{{0, 0, 0}, {0, 1, 0}};
  EXPECT_EQ(plane_normal_angle(&axial, &parallel), 0);
  EXPECT_EQ(plane_normal_angle(&zero, &axial), 0);
  EXPECT_EQ(plane_normal_angle(&zero, &zero), 0);
  EXPECT_EQ(plane_normal_dot(&axial, nullptr), 0);
}
