#include "core/config_record.h"
#include "core/loader_globals.h"
#include "core/tag_area.h"
#include "loader/cache_dir.h"
#include "loader/options.h"
#include "tests/kit/child_process.h"
#include "tests/kit/modal_answerer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives this test binary's own tag area a text and puts the bytes back after.
class TagScope {
public:
  explicit TagScope(const char *text) {
    std::memcpy(saved_, tag::area(), sizeof saved_);
    std::strncpy(tag::area(), text, tag::kAreaSize - 1);
  }
  ~TagScope() { std::memcpy(tag::area(), saved_, sizeof saved_); }

private:
  char saved_[tag::kAreaSize];
};

// Keeps the current directory of the test process.
class CwdScope {
public:
  CwdScope() : saved_(QDir::currentPath()) {}
  ~CwdScope() { QDir::setCurrent(saved_); }

private:
  QString saved_;
};

// An image with an untagged area (marker and 'X' fill) at `at`.
QByteArray imageWithArea(int size, int at) {
  QByteArray image(size, '\x7f');
  QByteArray area(tag::kAreaSize - 1, 'X');
  std::memcpy(area.data() + 1, "TOLVAR", 6);
  image.replace(at, qMin(area.size(), size - at), area.left(size - at));
  return image;
}

QStringList args(std::initializer_list<const char *> list) {
  QStringList out{QStringLiteral("tolvarloader")};
  for (const char *s : list)
    out << QString::fromUtf8(s);
  return out;
}

QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// --- parse_options ---------------------------------------------------------

TEST(ParseOptions, SetsLoaderStateAndSkipsViewerOptions) {
  EXPECT_EQ(parse_options(args({"-norisport", "-netz", "dörfli", "-s", "srv1", "-compress",
                                "-citrix", "-noiplookup", "-forcereload", "-config", "-viewer",
                                "-allowviewer64", "-fixedname", "x", "patient"})),
            0);
  EXPECT_EQ(requested_netz_name, QStringLiteral("dörfli"));
  EXPECT_EQ(servername, QByteArray("srv1"));
  EXPECT_TRUE(compress_download && citrix_mode && no_ip_lookup && force_reload && config_mode);
  EXPECT_EQ(graphics_mode, GRAPHICS_UNSET);
}

TEST(ParseOptions, OptionWithoutValueFails) {
  struct Case {
    const char *option;
  } cases[] = {{"-netz"}, {"-s"}, {"-cachedir"}};
  for (const Case &c : cases) {
    servername = QByteArray("before");
    cfg::cachedir = QStringLiteral("before");
    EXPECT_EQ(parse_options(args({"-compress", c.option})), -1) << c.option;
    EXPECT_EQ(servername, QByteArray("before")) << c.option;
    EXPECT_EQ(cfg::cachedir, QStringLiteral("before")) << c.option;
  }
  EXPECT_EQ(parse_options(QStringList{QStringLiteral("only-program")}), 0);
}

TEST(ParseOptions, CachedirDotAndEnvironmentNames) {
  CwdScope cwd;
  QTemporaryDir dir;
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  ASSERT_EQ(parse_options(args({"-cachedir", "."})), 0);
  EXPECT_EQ(cfg::cachedir, QDir::currentPath());

  qputenv("TOLVAR_TEST_PLACE", "/srv/place");
  ASSERT_EQ(parse_options(args({"-cachedir", "%tolvar_test_PLACE%/c/%TOLVAR_TEST_PLACE%"})), 0);
  qunsetenv("TOLVAR_TEST_PLACE");
  EXPECT_EQ(cfg::cachedir, QStringLiteral("/srv/place/c//srv/place"));
}

// "-gl" on the command line and "-nogl" in the tag: the tag's raster mode
// wins after the critical box names the other option.
TEST(ParseOptions, GlAgainstNoglAcrossCommandLineAndTag) {
  {
    kit::ModalAnswerer answer;
    answer.expect(QStringLiteral("Der Parameter -gl ist für diese Version nicht zulässig."), "OK");
    ASSERT_EQ(parse_options(args({"-gl"})), 0);
    EXPECT_EQ(graphics_mode, OPENGL_GRAPHICS);
    parse_options(tag_arguments(QStringLiteral("-netz a -nogl")));
    EXPECT_EQ(graphics_mode, RASTER_GRAPHICS);
    ASSERT_TRUE(answer.allAnswered()) << answer.failures().join("\n").toStdString();
    EXPECT_EQ(answer.seen().at(0).title, QStringLiteral("Tolvar"));
    EXPECT_EQ(answer.seen().at(0).icon, QMessageBox::Critical);
  }

  kit::ModalAnswerer again;
  again.expect(QStringLiteral("Der Parameter -nogl ist für diese Version nicht zulässig."), "OK");
  parse_options(args({"-gl"}));
  EXPECT_EQ(graphics_mode, OPENGL_GRAPHICS);
  EXPECT_TRUE(again.allAnswered());
  parse_options(args({"-gl"})); // same mode again: no box
}

// --- tag tokens -------------------------------------------------------------

TEST(TagArguments, BlanksAndTokenLimit) {
  struct Case {
    const char *tag;
    QStringList tokens;
  } cases[] = {
      {"-netz a", {"-netz", "a"}},
      {"-netz  a", {"-netz", "", "a"}},
      {"-netz a ", {"-netz", "a"}},
      {"1 2 3 4 5 6 7 8 9 -nogl", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {"1 2 3 4 5 6 7 8 9 ", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(tag_arguments(QString::fromUtf8(c.tag)), QStringList{"tolvar"} + c.tokens) << c.tag;

  // The tenth token is lost, so this tag sets no graphics mode.
  parse_options(tag_arguments(QStringLiteral("1 2 3 4 5 6 7 8 9 -nogl")));
  EXPECT_EQ(graphics_mode, GRAPHICS_UNSET);
  // An empty token between "-netz" and its value is taken as the value.
  parse_options(tag_arguments(QStringLiteral("-netz  demo")));
  EXPECT_EQ(requested_netz_name, QString());
}

// --- /etc/viewer.cfg --------------------------------------------------------

TEST(ViewerCfg, NetzLines) {
  QTemporaryDir dir;
  const QString path = dir.filePath("viewer.cfg");
  struct Case {
    QByteArray content;
    QString name;
  } cases[] = {
      {"netz=pelnau\n", "pelnau"},
      {"netz pelnau", "pelnau"},
      {"other\nnetz:one\nnetz two\n", "two"}, // the last line wins
      {"netz\n", ""},
      {"netzwerk\n", "erk"}, // the fifth character is a separator of any kind
      {"# netz x\n", "keep"},
      // A line of more than 99 characters is read in pieces.
      {QByteArray(99, 'a') + "netz=late\n", "late"},
  };
  for (const Case &c : cases) {
    netz_name = QStringLiteral("keep");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(c.content);
    f.close();
    read_viewer_cfg_file(path);
    EXPECT_EQ(netz_name, c.name) << c.content.constData();
  }
  netz_name = QStringLiteral("keep");
  read_viewer_cfg_file(dir.filePath("missing.cfg"));
  EXPECT_EQ(netz_name, QStringLiteral("keep"));
}

// --- write_tag --------------------------------------------------------------

TEST(WriteTag, FiltersTheLoaderTag) {
  cfg::cachedir = QStringLiteral("/var/tmp/tolvar-7/cache");
  struct Case {
    const char *tag;
    bool knowsFixedName;
    bool citrix;
    const char *want;
  } cases[] = {
      {"-netz a -noiplookup -forcereload -allowviewer64 -norisport", false, false,
       "-netz a -norisport"},
      {"-cachedir /old -x", false, false, "-cachedir /var/tmp/tolvar-7/cache -x"},
      {"-x -cachedir", false, false, "-x -cachedir"},
      {"-tagfixedname -netz a", true, false, "-netz a -fixedname kalmiranrt"},
      {"-tagfixedname -netz a", false, false, "-netz a"},
      {"-fixedname old -netz a", true, false, "-netz a"},
      {"-netz a -citrix", false, true, "-netz a -citrix -citrix"},
      {"-netz  a", false, false, "-netz  a"},
  };
  for (const Case &c : cases) {
    TagScope scope(c.tag);
    viewer_knows_fixedname = c.knowsFixedName;
    citrix_mode = c.citrix;
    QByteArray image = imageWithArea(4000, 1000);
    write_tag("kalmiranrt", image.data(), image.size());
    EXPECT_STREQ(image.constData() + 1000, c.want) << c.tag;
    // Behind the text and its NUL the 'X' fill stays, the image around is untouched.
    EXPECT_EQ(image[1000 + int(std::strlen(c.want)) + 1], 'X') << c.tag;
    EXPECT_EQ(image[999], '\x7f');
    EXPECT_EQ(image[1000 + tag::kAreaSize], '\x7f');
  }
}

TEST(WriteTag, NonLatin1BecomesQuestionMark) {
  TagScope scope("-netz Łódź");
  QByteArray image = imageWithArea(600, 0);
  write_tag("v", image.data(), image.size());
  EXPECT_STREQ(image.constData(), "-netz ?\xF3"
                                  "d?");
}

TEST(WriteTag, NothingWithoutTagMarkerOrLength) {
  const QByteArray original = imageWithArea(600, 100);
  {
    // This binary's own area is untagged.
    QByteArray image = original;
    write_tag("v", image.data(), image.size());
    EXPECT_EQ(image, original);
  }
  TagScope scope("-netz a");
  QByteArray tooShort = imageWithArea(100, 0);
  const QByteArray shortCopy = tooShort;
  write_tag("v", tooShort.data(), tooShort.size());
  EXPECT_EQ(tooShort, shortCopy);
  QByteArray noMarker(600, 'X');
  write_tag("v", noMarker.data(), noMarker.size());
  EXPECT_EQ(noMarker, QByteArray(600, 'X'));
  // The search ends at length - 101: a marker behind that is not found.
  QByteArray late = imageWithArea(700, 700 - 100);
  EXPECT_EQ(find_tag_marker(late.constData(), late.size()), -1);
  QByteArray edge = imageWithArea(700, 700 - 101);
  EXPECT_EQ(find_tag_marker(edge.constData(), edge.size()), 700 - 101);
}

TEST(WriteTag, TextNeverPassesAreaOrImage) {
  const QByteArray longTag = "-netz " + QByteArray(300, 'a');
  TagScope scope(longTag.constData());
  // Area in the middle: cut to 246 characters and the NUL.
  QByteArray image = imageWithArea(2000, 500);
  write_tag("v", image.data(), image.size());
  EXPECT_EQ(std::strlen(image.constData() + 500), size_t(tag::kAreaSize - 1));
  EXPECT_EQ(image[500 + tag::kAreaSize], '\x7f');
  // Area close to the end of the image: cut so the NUL is its last byte.
  QByteArray tail = imageWithArea(701, 600);
  write_tag("v", tail.data(), tail.size());
  EXPECT_EQ(tail[700], '\0');
  EXPECT_EQ(std::strlen(tail.constData() + 600), size_t(100));
}

// The filtered tag lands in a real executable and the program reads it back.
TEST(WriteTag, RealViewerExecutableReadsItsTag) {
  QTemporaryDir dir;
  const QString viewer = dir.filePath("viewer");
  QByteArray image = readAll(kit::buildDir() + "/tests/peers/fake_viewer");
  ASSERT_FALSE(image.isEmpty());
  TagScope scope("-netz demo -noiplookup -cachedir /x -norisport");
  cfg::cachedir = QStringLiteral("/var/tmp/c/cache");
  write_tag("kalmiranrt", image.data(), image.size());
  QFile out(viewer);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(image);
  out.close();
  ::chmod(QFile::encodeName(viewer).constData(), 0755);
  kit::ChildOptions o;
  o.env.insert("FAKE_VIEWER_RECORD", dir.filePath("record.json"));
  ASSERT_TRUE(kit::runChild(viewer, o).exitedWith(0));
  const QJsonObject rec = QJsonDocument::fromJson(readAll(dir.filePath("record.json"))).object();
  EXPECT_EQ(rec["tag"].toString(),
            QStringLiteral("-netz demo -cachedir /var/tmp/c/cache -norisport"));
}

// --- versions ---------------------------------------------------------------

TEST(Versions, NewerThanTheFixedNameRelease) {
  struct Case {
    const char *version;
    bool knows;
  } cases[] = {{"4.11.87155", false}, {"4.11.87156", true},  {"4.12.0", true},
               {"5.0.0", true},       {"4.11", false},       {"3.99.99999", false},
               {"x.y.z", false},      {"4.11.87156\n", true}};
  for (const Case &c : cases)
    EXPECT_EQ(version_knows_loaderinfo(c.version), c.knows) << c.version;
}

TEST(Versions, CacheFileComparedWhole) {
  CwdScope cwd;
  QTemporaryDir dir;
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  EXPECT_TRUE(cached_version_differs("4.11.87156")); // no file

  // Longer than 18 characters and equal: no update, file written again.
  const QByteArray longVersion = "4.11.87156-rc1-build-20240101";
  QFile f("updateversion.txt");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(longVersion);
  f.close();
  EXPECT_FALSE(cached_version_differs(longVersion));
  EXPECT_EQ(readAll("updateversion.txt"), longVersion);
  // Same first 18 characters, different ending: update.
  EXPECT_TRUE(cached_version_differs("4.11.87156-rc1-build-20240202"));
  // A line end kept in the cache counts.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write("5.0.1\n");
  f.close();
  EXPECT_TRUE(cached_version_differs("5.0.1"));
  EXPECT_EQ(readAll("updateversion.txt"), QByteArray("5.0.1\n"));
  // Equal as far as it is read, but longer: written anew with the server text.
  const QByteArray readPart(kMaxVersionText, '7');
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(readPart + "tail");
  f.close();
  EXPECT_FALSE(cached_version_differs(readPart));
  EXPECT_EQ(readAll("updateversion.txt"), readPart);
}

// A version text comes from the server or the cache: logged short and with
// its control bytes escaped.
TEST(VersionForLog, ShortAndEscaped) {
  const QByteArray longText = "4.11\x1b[2J" + QByteArray(100, '7');
  struct Case {
    QByteArray in, want;
  } cases[] = {
      {"4.11.87156", "4.11.87156"},
      {"4.11.87156\r\n", "4.11.87156\\x0d\\x0a"},
      {QByteArray(kVersionLogPrefix, '7'), QByteArray(kVersionLogPrefix, '7')},
      {longText, "4.11\\x1b[2J" + QByteArray(kVersionLogPrefix - 8, '7') + "... (108 Bytes)"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(version_for_log(c.in), c.want) << c.in.toStdString();
}

TEST(StartInformation, OneOptionALine) {
  {
    TagScope scope("-netz a -s b -norisport");
    EXPECT_EQ(
        start_information_text("/opt/tv/tolvarloader"),
        QStringLiteral("Tolvar Loader\n\nDateiname: tolvarloader\n\nPfad: /opt/tv\n\n"
                       "Version: 5.2.124422\n\nKonfiguration:\n  -netz a\n  -s b\n  -norisport"));
  }
  EXPECT_TRUE(start_information_text("/opt/tv/tolvarloader")
                  .endsWith(QStringLiteral("Konfiguration:\n  !!! nicht vorhanden !!!")));
}

// --- start_viewer -----------------------------------------------------------

class StartViewer : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir().mkpath(dir.filePath("cache/kalmiranrt.app/Contents/MacOS")));
    ASSERT_TRUE(QDir::setCurrent(dir.filePath("cache")));
    record = dir.filePath("record.json");
    qputenv("FAKE_VIEWER_RECORD", QFile::encodeName(record));
  }
  void TearDown() override { qunsetenv("FAKE_VIEWER_RECORD"); }
  void install(mode_t mode) {
    ASSERT_TRUE(
        QFile::copy(kit::buildDir() + "/tests/peers/fake_viewer", cache_files::kViewerExecutable));
    ASSERT_EQ(::chmod(cache_files::kViewerExecutable, mode), 0);
  }
  QJsonObject waitRecord() {
    QDeadlineTimer deadline(10000);
    while (!QFile::exists(record) && !deadline.hasExpired())
      QThread::msleep(20);
    return QJsonDocument::fromJson(readAll(record)).object();
  }
  CwdScope cwd;
  QTemporaryDir dir;
  QString record;
};

TEST_F(StartViewer, LaunchesFromCacheWithModeAndArguments) {
  install(0700);
  viewer_knows_loaderinfo = true;
  QStringList a{"-norisport", "Müller Anna"};
  EXPECT_EQ(start_viewer(a), 0);
  const QJsonObject rec = waitRecord();
  EXPECT_EQ(rec["cwd"].toString(), QFileInfo(dir.filePath("cache")).canonicalFilePath());
  EXPECT_EQ(rec["args"].toVariant().toStringList(),
            (QStringList{"-norisport", "Müller Anna", "-tolvarloaderinfo", "5.2.124422"}));
  struct stat st;
  ASSERT_EQ(::stat(cache_files::kViewerExecutable, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(QFile::exists(cache_files::kViewerArchive));
}

TEST_F(StartViewer, OfflineAddsOption) {
  install(0755);
  start_offline = true;
  kit::ModalAnswerer answer;
  answer.expect("Kein Netz - starte offline", "OK");
  QStringList a{"-x"};
  EXPECT_EQ(start_viewer(a), 0);
  EXPECT_TRUE(answer.allAnswered());
  EXPECT_EQ(answer.seen().value(0).title, QStringLiteral("Tolvar Loader"));
  EXPECT_EQ(waitRecord()["args"].toVariant().toStringList(), (QStringList{"-x", "-offline"}));
}

TEST_F(StartViewer, MissingViewer) {
  kit::ModalAnswerer answer;
  answer.expect("Anwendung 'kalmiranrt.tar.bz2' konnte nicht geladen werden", "OK");
  QStringList a;
  EXPECT_EQ(start_viewer(a), -1);
  EXPECT_TRUE(answer.allAnswered());
}

// The viewer gets this process's environment, signal mask and the
// descriptors not marked close-on-exec, a session of its own and SIGPIPE
// ignored, as programs started by the loader always had; the loader's own
// SIGPIPE stays as it was.
TEST_F(StartViewer, StartsInItsOwnSessionWithTheLoadersEnvironment) {
  install(0755);
  qputenv("TOLVAR_START_PROBE", "Wert mit Leerzeichen und ü");
  const int inherited = ::open("/dev/null", O_RDONLY);
  const int closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct sigaction dfl = {};
  struct sigaction old = {};
  struct sigaction after = {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  sigset_t usr2, mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &mask);
  QStringList a;
  const QStringList env = QProcess::systemEnvironment();
  EXPECT_EQ(start_viewer(a), 0);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGPIPE, &old, &after);
  qunsetenv("TOLVAR_START_PROBE");
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  const QJsonObject rec = waitRecord();
  ::close(inherited);
  ::close(closed);
  ASSERT_FALSE(rec.isEmpty());
  QStringList seen = rec["env"].toVariant().toStringList(), expected = env;
  seen.sort();
  expected.sort();
  EXPECT_EQ(seen, expected);
  const QVariantList fds = rec["fds"].toArray().toVariantList();
  for (int fd : {0, 1, 2, inherited})
    EXPECT_TRUE(fds.contains(fd)) << fd;
  EXPECT_FALSE(fds.contains(closed));
  EXPECT_NE(rec["sid"].toInt(), int(::getsid(0)));
  EXPECT_TRUE(rec["sigpipeIgnored"].toBool());
  EXPECT_EQ(rec["blocked"].toArray(), QJsonArray{SIGUSR2});
  EXPECT_EQ(rec["cwd"].toString(), QFileInfo(dir.filePath("cache")).canonicalFilePath());
}

// start_viewer refuses the launch: the offline start first says so, then the
// refusal box.
void expectLaunchRefused(bool offline) {
  start_offline = offline;
  kit::ModalAnswerer answer;
  if (offline)
    answer.expect("Kein Netz - starte offline", "OK");
  answer.expect(offline ? "Start ohne Netzwerkverbindung ist nicht möglich."
                        : "Anwendung konnte nicht gestartet werden",
                "OK");
  QStringList a;
  EXPECT_EQ(start_viewer(a), 0);
  EXPECT_TRUE(answer.allAnswered()) << answer.failures().join("\n").toStdString();
}

// A viewer file the system cannot execute is reported as not started.
TEST_F(StartViewer, ViewerThatCannotBeExecutedIsReported) {
  struct Case {
    const char *what;
    QByteArray bytes;
  };
  const Case cases[] = {{"no program format", "kein Programm\n"},
                        {"missing interpreter", "#!/nonexistent/interpreter\n"},
                        {"empty file", ""}};
  for (const Case &c : cases)
    for (bool offline : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (offline ? ", offline" : ""));
      QFile f{QLatin1String(cache_files::kViewerExecutable)};
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(c.bytes);
      f.close();
      expectLaunchRefused(offline);
    }
  start_offline = false;
}

// A bundle directory that others can write could hold someone else's program.
TEST_F(StartViewer, RefusesViewerOthersCanReplace) {
  install(0755);
  ASSERT_EQ(::chmod("kalmiranrt.app/Contents/MacOS", 0777), 0);
  for (bool offline : {false, true}) {
    expectLaunchRefused(offline);
  }
  EXPECT_FALSE(QFile::exists(record));
}

} // namespace
