// Where the cache goes when the usual places cannot be trusted: a shared
// default place that another user made first, a named place reached through
// another user's folder or link, and paths whose bytes the locale cannot
// decode. /var/tmp is a tmpfs of this test's own mount namespace, so nothing
// lands in the machine's.
#include "core/config_record.h"
#include "core/gui/tolvar_core.h"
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
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <tuple>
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
        static QStringList logged;
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
          logged << text.trimmed();
        });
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
        const QString reason = QStringLiteral("Cache Verzeichnis '%1' nicht benutzbar: Verzeichnis "
                                              "'%1' koennen andere aendern (Besitzer %2, Modus %3)")
                                   .arg(QFile::decodeName(planted))
                                   .arg(p.owner)
                                   .arg(QString::number(p.mode, 8).rightJustified(4, '0'));
        check(logged.contains(reason), "no line " + reason.toStdString());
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

namespace {

// A place named for the cache (by -cachedir or TOLVAR_CACHEDIR), planted
// below /var/tmp/pool, which anyone may write (sticky, like /var/tmp).
enum class Layout {
  ForeignFolder,          // pool/shared and its cache: real folders of the other user
  LinkInForeignFolder,    // pool/shared of the other user, its cache a link of theirs
  ForeignLinkInPool,      // pool/cache a link of the other user
  OwnLinkToForeignLink,   // home/mine/cache the user's own link to pool/shared/cache
  OwnLinkInForeignFolder, // pool/shared of the other user, its cache the user's link
  OwnLinkInOpenFolder,    // pool/open (root's, 0777 without sticky), its cache the user's link
  OwnFolder,              // pool/mine of the user; the loader makes cache in it
  OwnLink,                // pool/mine/cache the user's link to a private folder
  OwnRelativeLink,        // the same through "../.."
  RootLink,               // pool/mine/cache root's link to the user's private folder
};

// Where a link of the other user points.
enum class Target { None, Documents, UsrShare };
enum class Route { Option, Environment };

struct NamedPlace {
  const char *name;
  Layout layout;
  Target target;
  bool refused; // treated as the other user's folder
};

using PlaceCase = std::tuple<NamedPlace, Route>;

class NamedPlaces : public testing::TestWithParam<PlaceCase> {};

const QByteArray kPool = "/var/tmp/pool";
const QByteArray kHome = "/var/tmp/home";
const QByteArray kDocuments = kHome + "/Documents";
const QByteArray kPrivate = kHome + "/private";

QByteArray targetPath(Target t) {
  return t == Target::Documents ? kDocuments : t == Target::UsrShare ? "/usr/share" : QByteArray();
}

QStringList namesIn(const QByteArray &path) {
  if (path.isEmpty())
    return QStringList();
  return QDir(QFile::decodeName(path))
      .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

bool made(const QByteArray &path, mode_t mode, uid_t owner) {
  return ::mkdir(path.constData(), mode) == 0 && ::chmod(path.constData(), mode) == 0 &&
         ::chown(path.constData(), owner, owner) == 0;
}

bool linked(const QByteArray &target, const QByteArray &link, uid_t owner) {
  return ::symlink(target.constData(), link.constData()) == 0 &&
         ::lchown(link.constData(), owner, owner) == 0;
}

// Plants the layout as root; returns the place to name, empty on failure.
QByteArray plant(Layout layout, Target target) {
  const QByteArray to = targetPath(target);
  bool ok = made(kPool, 01777, 0) && made(kHome, 0755, kUser) && made(kDocuments, 0700, kUser) &&
            made(kPrivate, 0700, kUser);
  QFile letter(QFile::decodeName(kDocuments + "/Befund.txt"));
  ok = ok && letter.open(QIODevice::WriteOnly) && letter.write("Befund\n") == 7;
  letter.close();
  ok = ok && ::chown(QFile::encodeName(letter.fileName()).constData(), kUser, kUser) == 0;
  if (!ok)
    return QByteArray();
  switch (layout) {
  case Layout::ForeignFolder:
    ok = made(kPool + "/shared", 0755, kOther) && made(kPool + "/shared/cache", 0755, kOther);
    return ok ? kPool + "/shared" : QByteArray();
  case Layout::LinkInForeignFolder:
    ok = made(kPool + "/shared", 0755, kOther) && linked(to, kPool + "/shared/cache", kOther);
    return ok ? kPool + "/shared" : QByteArray();
  case Layout::ForeignLinkInPool:
    return linked(to, kPool + "/cache", kOther) ? kPool : QByteArray();
  case Layout::OwnLinkToForeignLink:
    ok = made(kPool + "/shared", 0755, kOther) && linked(to, kPool + "/shared/cache", kOther) &&
         made(kHome + "/mine", 0755, kUser) &&
         linked("../../pool/shared/cache", kHome + "/mine/cache", kUser);
    return ok ? kHome + "/mine" : QByteArray();
  case Layout::OwnLinkInForeignFolder:
    ok = made(kPool + "/shared", 0755, kOther) && linked(kPrivate, kPool + "/shared/cache", kUser);
    return ok ? kPool + "/shared" : QByteArray();
  case Layout::OwnLinkInOpenFolder:
    ok = made(kPool + "/open", 0777, 0) && linked(kPrivate, kPool + "/open/cache", kUser);
    return ok ? kPool + "/open" : QByteArray();
  case Layout::OwnFolder:
    return made(kPool + "/mine", 0755, kUser) ? kPool + "/mine" : QByteArray();
  case Layout::OwnLink:
    ok = made(kPool + "/mine", 0755, kUser) && linked(kPrivate, kPool + "/mine/cache", kUser);
    return ok ? kPool + "/mine" : QByteArray();
  case Layout::OwnRelativeLink:
    ok = made(kPool + "/mine", 0755, kUser) &&
         linked("../../home/private", kPool + "/mine/cache", kUser);
    return ok ? kPool + "/mine" : QByteArray();
  case Layout::RootLink:
    ok = made(kPool + "/mine", 0755, kUser) && linked(kPrivate, kPool + "/mine/cache", 0);
    return ok ? kPool + "/mine" : QByteArray();
  }
  return QByteArray();
}

// The log line that says why a place reached through `layout` is refused:
// the first entry on the way that the other user (or anyone) can change.
QString refusalLine(Layout layout, const QString &place) {
  const char *kind = "Verzeichnis";
  QByteArray entry = kPool + "/shared";
  QByteArray owner = QByteArray::number(kOther);
  mode_t mode = 0755;
  if (layout == Layout::ForeignLinkInPool) {
    kind = "Link";
    entry = kPool + "/cache";
    mode = 0777;
  } else if (layout == Layout::OwnLinkInOpenFolder) {
    entry = kPool + "/open";
    owner = "0 (root)";
    mode = 0777;
  }
  return QStringLiteral("Cache Verzeichnis '%1/cache' nicht benutzbar: %2 '%3' koennen andere "
                        "aendern (Besitzer %4, Modus %5)")
      .arg(place, kind, QFile::decodeName(entry), owner,
           QString::number(mode, 8).rightJustified(4, '0'));
}

// The checks of one child, run when setup_cache_dir returns and when it
// ends the process (from the message handler); what the child logged, and
// how many boxes it had seen when the log first said why a place is refused.
std::function<void(const QString &)> g_finish;
QStringList g_log;
const kit::ModalAnswerer *g_answer = nullptr;
int g_boxesBeforeWhy = -1;

void finishOnFatal(QtMsgType type, const QMessageLogContext &, const QString &text) {
  std::cerr << text.toStdString() << "\n";
  g_log << text.trimmed();
  if (g_boxesBeforeWhy < 0 && text.contains(QLatin1String(" nicht benutzbar: ")) && g_answer)
    g_boxesBeforeWhy = int(g_answer->seen().size());
  if (type == QtFatalMsg && g_finish)
    g_finish(text.trimmed());
}

void PrintTo(const NamedPlace &p, std::ostream *os) { *os << p.name; }
void PrintTo(Route r, std::ostream *os) {
  *os << (r == Route::Option ? "-cachedir" : "TOLVAR_CACHEDIR");
}

// The child's part: plants as root, becomes the user, names the place and
// sets up the cache; exits 0 when all went as expected.
[[noreturn]] void setUpAsUser(const NamedPlace &p, Route route) {
  const QString why = privateVarTmp();
  if (!why.isEmpty()) {
    std::cerr << why.toStdString() << "\n";
    _exit(2);
  }
  const QByteArray placeBytes = plant(p.layout, p.target);
  if (placeBytes.isEmpty())
    _exit(3);
  if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0)
    _exit(4);
  qputenv("HOME", kHome);
  qunsetenv("XDG_CACHE_HOME");
  const QString place = QFile::decodeName(placeBytes);
  const QByteArray target = targetPath(p.target);
  const QStringList targetBefore = namesIn(target);
  const QString refusal =
      QStringLiteral("Verzeichnis 'cache' in Cache Verzeichnis '%1' kann nicht benutzt werden.")
          .arg(place);
  const QString fallback = default_cache_base() + "/cache";
  // TOLVAR_CACHEDIR is the fallback too, so refusing it leaves nothing.
  const bool ends = p.refused && route == Route::Environment;
  kit::ModalAnswerer answer;
  g_answer = &answer;
  if (p.refused && route == Route::Option)
    answer.expect(refusal + "\nVerwende Standard Cache Verzeichnis '" + fallback +
                      "'.\nBitte informieren Sie Ihren Administrator !",
                  "&OK");
  if (ends)
    answer.expect(refusal + " Abbruch.", "&OK");
  int failed = 0;
  auto check = [&](bool ok, const std::string &what) {
    if (!ok) {
      std::cerr << "failed: " << what << "\n";
      ++failed;
    }
  };
  g_finish = [&](const QString &fatal) {
    check(answer.allAnswered(),
          "boxes not as expected " + answer.failures().join("\n").toStdString());
    check(ends == !fatal.isNull(), "ended: " + fatal.toStdString());
    if (ends)
      check(fatal == refusal + "\nBitte informieren Sie Ihren Administrator !", "fatal text");
    check(namesIn(target) == targetBefore, "link target changed");
    // Before the box that only names the place, the log says why.
    if (p.refused) {
      check(g_log.contains(refusalLine(p.layout, place)),
            "no line " + refusalLine(p.layout, place).toStdString());
      check(g_boxesBeforeWhy == 0, "boxes before the reason: " + std::to_string(g_boxesBeforeWhy));
    } else {
      check(g_boxesBeforeWhy < 0, "a place refused");
    }
    check(namesIn(kDocuments) == QStringList{"Befund.txt"}, "Documents changed");
    _exit(failed ? 1 : 0);
  };
  qInstallMessageHandler(finishOnFatal);
  if (route == Route::Option) {
    qunsetenv("TOLVAR_CACHEDIR");
    if (parse_options(QStringList{"tolvar", "-cachedir", place}) != 0)
      _exit(5);
  } else {
    qputenv("TOLVAR_CACHEDIR", placeBytes);
    cfg::cachedir.clear();
  }
  cfg::cache_beim_beenden_loeschen = false;
  setup_cache_dir();
  const QString expected = p.refused ? fallback : place + "/cache";
  const QString physical =
      p.refused || p.layout == Layout::OwnFolder ? expected : QFile::decodeName(kPrivate);
  check(cfg::cachedir == expected, "cachedir " + cfg::cachedir.toStdString());
  check(QDir::current().canonicalPath() == physical,
        "current directory " + QDir::currentPath().toStdString());
  check(cfg::cache_beim_beenden_loeschen == p.refused, "cache_beim_beenden_loeschen");
  g_finish(QString());
  _exit(6);
}

} // namespace

// As an ordinary user: a place reached through a folder or link of another
// user is refused just like that user's real folder there (a warning and
// the default place for -cachedir; the end for TOLVAR_CACHEDIR), and
// nothing lands where the link points. The user's own and root's links,
// and sticky folders above, stay usable.
TEST_P(NamedPlaces, ReachedThroughOthersFoldersOrLinksAreTheirs) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to plant folders and links for another user";
  kit::useThreadsafeDeathTests();
  EXPECT_EXIT(setUpAsUser(std::get<0>(GetParam()), std::get<1>(GetParam())),
              testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamedPlaces,
    testing::Combine(
        testing::Values(
            NamedPlace{"ForeignFolder", Layout::ForeignFolder, Target::None, true},
            NamedPlace{"LinkInForeignFolderToDocuments", Layout::LinkInForeignFolder,
                       Target::Documents, true},
            NamedPlace{"LinkInForeignFolderToUsrShare", Layout::LinkInForeignFolder,
                       Target::UsrShare, true},
            NamedPlace{"ForeignLinkToDocuments", Layout::ForeignLinkInPool, Target::Documents,
                       true},
            NamedPlace{"ForeignLinkToUsrShare", Layout::ForeignLinkInPool, Target::UsrShare, true},
            NamedPlace{"OwnLinkToForeignLinkToDocuments", Layout::OwnLinkToForeignLink,
                       Target::Documents, true},
            NamedPlace{"OwnLinkInForeignFolder", Layout::OwnLinkInForeignFolder, Target::None,
                       true},
            NamedPlace{"OwnLinkInOpenFolder", Layout::OwnLinkInOpenFolder, Target::None, true},
            NamedPlace{"OwnFolderBelowStickyFolders", Layout::OwnFolder, Target::None, false},
            NamedPlace{"OwnLinkToPrivateFolder", Layout::OwnLink, Target::None, false},
            NamedPlace{"OwnRelativeLinkToPrivateFolder", Layout::OwnRelativeLink, Target::None,
                       false},
            NamedPlace{"RootsLinkToPrivateFolder", Layout::RootLink, Target::None, false}),
        testing::Values(Route::Option, Route::Environment)),
    [](const testing::TestParamInfo<PlaceCase> &i) {
      return std::string(std::get<0>(i.param).name) +
             (std::get<1>(i.param) == Route::Option ? "ByOption" : "ByEnvironment");
    });
