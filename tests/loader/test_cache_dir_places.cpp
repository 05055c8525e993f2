// Where the cache goes when the usual places cannot be trusted: a shared
// default place that another user made first, and paths whose bytes the
// locale cannot decode. /var/tmp is a tmpfs of this test's own mount
// namespace, so nothing lands in the machine's.
#include "core/config_record.h"
#include "core/tolvar_core.h"
#include "loader/cache_dir.h"
#include "loader/options.h"
#include "tests/kit/child_process.h"
#include "tests/kit/modal_answerer.h"
#include "tests/loader/test_update_e2e_support.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kUser = 54321;  // the user who starts the loader
constexpr uid_t kOther = 54322; // another local user

// A fresh /var/tmp (sticky, writable by all) in a mount namespace of this
// process; empty on success, else why not.
QString privateVarTmp() {
  const QString why = e2e::enterPrivateMounts();
  if (!why.isEmpty())
    return why;
  if (::mount("tolvar-vartmp", "/var/tmp", "tmpfs", 0, "mode=1777,size=16m") != 0)
    return QStringLiteral("cannot mount a tmpfs on /var/tmp: %1").arg(strerror(errno));
  return QString();
}

mode_t modeOf(const QByteArray &path) {
  struct stat st;
  return ::stat(path.constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

struct Planted {
  const char *name;
  mode_t mode;
  uid_t owner;
  bool xdgCacheHome; // XDG_CACHE_HOME set (else ~/.cache is used)
};

void PrintTo(const Planted &p, std::ostream *os) { *os << p.name; }

class ForeignDefaultPlace : public testing::TestWithParam<Planted> {};

} // namespace

// As an ordinary user: /var/tmp/tolvar-<uid> exists but is not the user's
// own. The cache goes to the user's own cache folder, created 0700, and the
// warning box names it; nothing ends the process.
TEST_P(ForeignDefaultPlace, UsesThePrivateCacheFolderWithAWarning) {
  const Planted &p = GetParam();
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to plant a folder for another user";
  kit::useThreadsafeDeathTests();
  // The child does it all: it has a namespace of its own and becomes the user.
  EXPECT_EXIT(
      {
        const QString why = privateVarTmp();
        if (!why.isEmpty()) {
          std::cerr << why.toStdString() << "\n";
          _exit(2);
        }
        const QByteArray planted = "/var/tmp/tolvar-" + QByteArray::number(kUser);
        const QByteArray home = "/var/tmp/home";
        if (::mkdir(planted.constData(), p.mode) != 0 || ::chmod(planted.constData(), p.mode) ||
            ::chown(planted.constData(), p.owner, p.owner) != 0 ||
            ::mkdir(home.constData(), 0755) != 0 || ::chown(home.constData(), kUser, kUser) != 0)
          _exit(3);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0)
          _exit(4);
        qputenv("HOME", home);
        qunsetenv("TOLVAR_CACHEDIR");
        const QByteArray base = p.xdgCacheHome ? home + "/xdg" : home + "/.cache";
        if (p.xdgCacheHome)
          qputenv("XDG_CACHE_HOME", base);
        else
          qunsetenv("XDG_CACHE_HOME");
        const QString expected = QFile::decodeName(base) + "/tolvar/cache";
        kit::ModalAnswerer answer;
        answer.expect(QStringLiteral("Verzeichnis 'cache' in Cache Verzeichnis '%1' kann nicht "
                                     "benutzt werden.\nVerwende Standard Cache Verzeichnis "
                                     "'%2'.\nBitte informieren Sie Ihren Administrator !")
                          .arg(QFile::decodeName(planted), expected),
                      "&OK");
        cfg::cachedir.clear();
        setup_cache_dir();
        int failed = 0;
        auto check = [&](bool ok, const std::string &what) {
          if (!ok) {
            std::cerr << "failed: " << what << "\n";
            ++failed;
          }
        };
        check(answer.allAnswered(), answer.failures().join("\n").toStdString());
        check(cfg::cachedir == expected, "cachedir " + cfg::cachedir.toStdString());
        check(QDir::current().canonicalPath() == expected, "current directory");
        check(modeOf(base) == 0700 && modeOf(base + "/tolvar") == 0700, "modes");
        check(cfg::cache_beim_beenden_loeschen, "cache_beim_beenden_loeschen");
        check(::access(planted.constData(), F_OK) == 0 && modeOf(planted) == p.mode,
              "planted folder untouched");
        _exit(failed ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignDefaultPlace,
    testing::Values(Planted{"OtherUsersOpenFolder", 0777, kOther, false},
                    Planted{"OtherUsersClosedFolderWithXdgCacheHome", 0700, kOther, true},
                    Planted{"OwnFolderWritableByOthers", 0777, kUser, false}),
    [](const testing::TestParamInfo<Planted> &i) { return std::string(i.param.name); });

// HOME and TOLVAR_CACHEDIR holding a Latin-1 byte under a UTF-8 locale: as
// text they would name another folder that only looks like the right one.
class UndecodablePlace : public testing::Test {
protected:
  void SetUp() override {
    const QString why = privateVarTmp();
    if (!why.isEmpty())
      GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(dir.isValid());
    root = QFile::encodeName(QFileInfo(dir.path()).canonicalFilePath());
    home = root + "/Dr M\xfcller";
    ASSERT_EQ(::mkdir(home.constData(), 0755), 0);
    savedHome = qgetenv("HOME");
  }
  void TearDown() override {
    qputenv("HOME", savedHome);
    qunsetenv("TOLVAR_CACHEDIR");
    QDir::setCurrent(savedCwd);
  }
  // The names below root as bytes (a folder named with U+FFFD's bytes
  // looks the same as text).
  QList<QByteArray> below() const {
    QList<QByteArray> names;
    if (DIR *d = ::opendir(root.constData())) {
      while (const dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
          names << e->d_name;
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  static bool exists(const QByteArray &path) { return ::access(path.constData(), F_OK) == 0; }

  QString savedCwd = QDir::currentPath();
  QByteArray savedHome;
  QTemporaryDir dir;
  QByteArray root, home;
};

TEST_F(UndecodablePlace, CachedirFromHomeTakesTheDefaultPlaceWithAWarning) {
  const QString fallback = QFile::decodeName(root) + "/fallback";
  qputenv("TOLVAR_CACHEDIR", QFile::encodeName(fallback));
  qputenv("HOME", home);
  ASSERT_EQ(parse_options(QStringList{"tolvar", "-cachedir", "%HOME%/tolvar"}), 0);
  kit::ModalAnswerer answer;
  answer.expect(QStringLiteral("Verzeichnis 'cache' in Cache Verzeichnis '%1/tolvar' kann nicht "
                               "benutzt werden.\nVerwende Standard Cache Verzeichnis '%2/cache'."
                               "\nBitte informieren Sie Ihren Administrator !")
                    .arg(QFile::decodeName(home), fallback),
                "&OK");
  setup_cache_dir();
  EXPECT_TRUE(answer.allAnswered()) << answer.failures().join("\n").toStdString();
  EXPECT_EQ(cfg::cachedir, fallback + "/cache");
  EXPECT_TRUE(cfg::cache_beim_beenden_loeschen);
  EXPECT_EQ(below(), (QList<QByteArray>{"Dr M\xfcller", "fallback"}));
  EXPECT_FALSE(exists(home + "/tolvar"));
  // A set-up again (after "-config") stays where the first one went.
  setup_cache_dir();
  EXPECT_EQ(cfg::cachedir, fallback + "/cache");
}

TEST_F(UndecodablePlace, TolvarCachedirTakesTheDefaultPlaceSilently) {
  qputenv("TOLVAR_CACHEDIR", home + "/tolvar");
  cfg::cachedir.clear();
  kit::ModalAnswerer answer; // no box expected
  setup_cache_dir();
  EXPECT_TRUE(answer.allAnswered()) << answer.failures().join("\n").toStdString();
  EXPECT_EQ(cfg::cachedir, default_cache_base() + "/cache");
  EXPECT_EQ(below(), QList<QByteArray>{"Dr M\xfcller"});
  EXPECT_FALSE(exists(home + "/tolvar"));
}
