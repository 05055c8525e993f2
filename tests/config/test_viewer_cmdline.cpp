#include "config/viewer_cmdline.h"

#include "config/archiv_list.h"
#include "config/permissions.h"
#include "core/config_record.h"
#include "core/gui/tolvar_core_box.h"
#include "core/loader_globals.h"
#include "core/log/logging.h"
#include "core/log/socket_log_switch.h"
#include "core/system_info.h"
#include "tests/kit/child_process.h"
#include "tests/kit/cwd_scope.h"
#include "tests/kit/modal_answerer.h"
#include "tests/kit/process_state.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QProcess>
#include <QResource>
#include <QTemporaryDir>
#include <QThread>
#include <array>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// argv for the parser: "viewer" and the given texts, null-terminated.
class Args {
public:
  Args(std::initializer_list<const char *> list) {
    store_.emplace_back("viewer");
    for (const char *s : list)
      store_.emplace_back(s);
    for (QByteArray &b : store_)
      ptrs_.push_back(b.data());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(ptrs_.size()) - 1; }
  char **argv() { return ptrs_.data(); }

private:
  std::vector<QByteArray> store_;
  std::vector<char *> ptrs_;
};

int parse(std::initializer_list<const char *> list, bool allowOverrides = false) {
  Args a(list);
  return parseViewerCommandLine(a.argc(), a.argv(), allowOverrides);
}

// Every configuration key's value, to show that an option changed nothing.
QList<QVariant> allKeys() {
  QList<QVariant> out;
  for (const cfg::KeyInfo &k : cfg::keyTable())
    out << cfg::keyValue(k);
  return out;
}

QStringList changedKeys(const QList<QVariant> &before) {
  QStringList out;
  const QList<QVariant> now = allKeys();
  for (int i = 0; i < now.size(); ++i)
    if (now[i] != before[i])
      out << QString::fromLatin1(cfg::keyTable()[static_cast<size_t>(i)].key);
  return out;
}

QString regexEscaped(const QString &text) {
  QString out;
  for (const QChar c : text) {
    if (QStringLiteral("\\^$.|?*+()[]{}").contains(c))
      out += QLatin1Char('\\');
    out += c;
  }
  return out;
}

// Answers the next box with OK and writes "BOX<text><title>" to stderr first,
// so a death test can check the box together with the fatal text.
class BoxReporter {
public:
  BoxReporter() {
    kit::ExpectedBox box;
    box.button = QMessageBox::Ok;
    box.prepare = [](QWidget *w) {
      auto *m = qobject_cast<QMessageBox *>(w);
      QString text = m ? m->text() : QString();
      text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
      const QString line = QStringLiteral("BOX<%1><%2><plain=%3>\n")
                               .arg(text, w->windowTitle())
                               .arg(m && m->textFormat() == Qt::PlainText);
      fputs(line.toUtf8().constData(), stderr);
      fflush(stderr);
    };
    answer_.expectBox(box);
  }

private:
  kit::ModalAnswerer answer_;
};

// ------------------------------------------------------------- option table

TEST(ViewerOptionTable, NamesStandInTheirBindingPositions) {
  EXPECT_EQ(kCommandLineOptionCount, 180);
  const std::pair<int, const char *> spots[] = {
      {0, "valgrind"},
      {10, "s"},
      {23, "y"},
      {42, "cachedir"},
      {61, "position"},
      {62, "h"},
      {79, "netz"},
      {103, "patid"},
      {104, "q"},
      {122, "tiani"},
      {126, "x"},
      {151, "vidarscanner"},
      {161, "event_recorder"},
      {169, "cdimport"},
      {179, "document_mode"},
  };
  for (const auto &s : spots) {
    EXPECT_STREQ(commandLineOptions[s.first], s.second) << s.first;
    EXPECT_EQ(commandLineOptionIndex(s.second), s.first);
  }
}

TEST(ViewerOptionTable, LookupIsExactAndCaseSensitive) {
  for (const char *name : {"Valgrind", "valgrin", "valgrindx", "-valgrind", "", "usb", "help"})
    EXPECT_EQ(commandLineOptionIndex(name), -1) << name;
  EXPECT_EQ(commandLineOptionIndex(nullptr), -1);
  // "-tg" and "-tgx": only the exact name.
  EXPECT_EQ(commandLineOptionIndex("tg"), Opt_tg);
  EXPECT_EQ(commandLineOptionIndex("tgx"), -1);
}

// ------------------------------------------------------ options, no values

TEST(ViewerCmdline, OptionsWithoutValues) {
  struct Case {
    std::initializer_list<const char *> args;
    std::function<bool()> holds;
    const char *what;
  };
  const Case cases[] = {
      {{"-printscp"}, [] { return cfg::start_printscp; }, "printscp"},
      {{"-show_debug_messages"}, [] { return cfg::show_debug_messages; }, "same-name key"},
      {{"-valgrind"}, [] { return cfg::valgrind_mode; }, "valgrind"},
      {{"-citrix"}, [] { return cfg::terminalserver; }, "citrix"},
      {{"-bw"}, [] { return cfg::blackandwhite; }, "bw"},
      {{"-nocurrentpid"}, [] { return cfg::cache_is_shared; }, "nocurrentpid"},
      {{"-videocapture"}, [] { return cfg::videocapture && cfg::show_worklist; }, "videocapture"},
      {{"-mammo"}, [] { return cfg::use_hanging && cfg::use_mammo; }, "mammo"},
      {{"-mammo", "-noscript"}, [] { return !cfg::use_hanging && !cfg::use_mammo; }, "noscript"},
      {{"-notokens", "-tokens"}, [] { return !cfg::cr_bilder_sofort_zeigen; }, "tokens"},
      {{"-noresize"}, [] { return !cfg::RESIZE11; }, "noresize"},
      {{"-nostartsplash"}, [] { return !cfg::halcyra_splash; }, "nostartsplash"},
      {{"-nowaitcursor"}, [] { return !cfg::waitCursor; }, "nowaitcursor"},
      {{"-norisport"}, [] { return !cfg::open_risport; }, "norisport"},
      {{"-noautosync"}, [] { return !cfg::autosync_default; }, "noautosync"},
      {{"-oracle"}, [] { return cfg::db_type == 0; }, "oracle"},
      {{"-nogl"}, [] { return cfg::graphic_engine == 3; }, "nogl"},
      {{"-nogl", "-gl"}, [] { return cfg::graphic_engine == 2; }, "gl"},
      {{"-offline"}, [] { return cfg::work_offline == 2; }, "offline"},
      {{"-offline", "-dialup"}, [] { return cfg::work_offline == 1; }, "dialup"},
      {{"-offline", "-online"}, [] { return cfg::work_offline == 0; }, "online"},
      {{"-dual"}, [] { return cfg::nr_monitors == 2; }, "dual"},
      {{"-jit"}, [] { return cfg::bilder_nur_beim_anzeigen_laden == 2; }, "jit"},
      {{"-jitt"}, [] { return cfg::bilder_nur_beim_anzeigen_laden == 1; }, "jitt"},
      {{"-nofusion"}, [] { return cfg::fusion_port == 0; }, "nofusion"},
      {{"-noperm"}, [] { return rechte_system == 1; }, "noperm"},
      {{"-fr"}, [] { return cfg::international == 2; }, "fr"},
      {{"-anonym"}, [] { return anonym_mode; }, "anonym"},
      {{"-fs"}, [] { return fullscreen == 1; }, "fs"},
      {{"-fs", "-nofs"}, [] { return fullscreen == 0; }, "nofs"},
      {{"-tg", "-notg"}, [] { return !tg_mode; }, "notg"},
      {{"-autotest"}, [] { return autotest_mode == 1; }, "autotest"},
      {{"-nothinslices"}, [] { return hide_thin_slices; }, "nothinslices"},
      {{"-nothin", "-thin"}, [] { return !hide_thin_slices; }, "thin"},
      {{"-swint", "-solid", "-noshow"},
       [] { return swint_mode && solid_mode && noshow_mode; },
       "globals"},
      {{"-mammo", "-autoload"},
       [] { return autoload_mode && hide_thin_slices && !cfg::use_hanging && !cfg::use_mammo; },
       "autoload"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(parse(c.args), 0) << c.what;
    EXPECT_TRUE(c.holds()) << c.what;
    // Nothing of the above is a start selection.
    EXPECT_EQ(start_selection, nullptr) << c.what;
    kit::resetProcessState();
  }
}

TEST(ViewerCmdline, AcceptedOptionsChangeNothing) {
  const QList<QVariant> before = allKeys();
  const int rights = rechte_system;
  EXPECT_EQ(
      parse({"-single", "-starthost", "-startport", "-ads", "-international", "-deleted", "-dummy",
             "-newcache", "-nodebugexit", "-vertical", "-notfall", "-rishelper", "-cdviewer",
             "-nativesocket", "-force_rmsuser", "-usb", "-antialiasing", "-bold"}),
      0);
  EXPECT_EQ(changedKeys(before), QStringList());
  EXPECT_EQ(rechte_system, rights);
  EXPECT_EQ(start_selection, nullptr);
  EXPECT_TRUE(server_override.isNull());
}

// --------------------------------------------------------- options, values

TEST(ViewerCmdline, OptionsWithValues) {
  struct Case {
    std::initializer_list<const char *> args;
    std::function<bool()> holds;
    const char *what;
  };
  const Case cases[] = {
      {{"-fontsize", "17"}, [] { return cfg::font_size == 17; }, "fontsize"},
      {{"-lenszoom", "2.25"}, [] { return cfg::lupenzoom == 2.25; }, "lenszoom"},
      {{"-x", "-40", "-y", "12"}, [] { return start_x == -40 && start_y == 12; }, "x y"},
      {{"-q", "75"}, [] { return cfg::jpeg_quality == 75; }, "q"},
      {{"-cs", "cfg.example"}, [] { return cfg::config_server == "cfg.example"; }, "cs"},
      {{"-csb", "bak"}, [] { return cfg::config_server_backup == "bak"; }, "csb"},
      {{"-regid", "R1"}, [] { return cfg::registry_id == "R1"; }, "regid"},
      {{"-ris", "ISOFT"},
       [] { return cfg::use_ris_interface && cfg::RIS_LISTENER == "RUV_TESK_LISTENER"; },
       "ISOFT"},
      {{"-ris", "isoft"}, [] { return cfg::RIS_LISTENER == "isoft"; }, "ris as typed"},
      {{"-videorecord_crop", "1+2+3+4"},
       [] {
         return cfg::videorecord_crop == std::array<int, 4>{1, 2, 3, 4};
       },
       "crop"},
      {{"-videorecord_crop", "1+2+3+4", "-videorecord_crop", "7+-8"},
       [] {
         return cfg::videorecord_crop == std::array<int, 4>{7, -8, 3, 4};
       },
       "crop, part"},
      {{"-videorecord", "/v"},
       [] { return cfg::videorecord == "/v" && cfg::show_worklist; },
       "videorecord"},
      {{"-cdimportcfg", "\"C:/a b.cfg\""},
       [] { return cfg::cdimport_only_cfg == "C:/a b.cfg"; },
       "quoted cfg"},
      {{"-cdimportcfg", "a.cfg\""},
       [] { return cfg::cdimport_only_cfg == "a.cfg\""; },
       "trailing quote only"},
      {{"-cdimportcfg", "\"a.cfg"},
       [] { return cfg::cdimport_only_cfg == "a.cfg"; },
       "leading quote only"},
      {{"-cdimportdir", "/cd"},
       [] { return cfg::cdimport_only && cfg::cdimport_only_dir == "/cd"; },
       "cdimportdir"},
      {{"-cdimportpatid"},
       [] { return cfg::cdimport_only && cfg::cdimport_only_patid.isEmpty(); },
       "cdimport without value"},
      {{"-watch_mprint", "/w", "AET"},
       [] { return cfg::watch_mprint == "/w" && cfg::watch_mprint_wl_aet == "AET"; },
       "watch"},
      {{"-use_mapping", "m.ini"}, [] { return cfg::use_mapping == "m.ini"; }, "mapping"},
      {{"-use_mapping", "m.ini", "-use_mapping", "-fs"},
       [] { return cfg::use_mapping == ":/mapping.ini" && fullscreen == 1; },
       "mapping, option"},
      {{"-htuser", "anna", "-htpass", "pw"},
       [] { return https_login_user == "anna" && https_login_password == "pw"; },
       "web login"},
      {{"-user", "u1", "-password", "p1"},
       [] { return rechte_system == 3 && permission_user == "u1" && permission_password == "p1"; },
       "rights login"},
      {{"-autoload_days", "7", "-cachesize", "900", "-monitor", "2", "-ris_sync_mode", "3"},
       [] {
         return cfg::autoload_days == 7 && cfg::cache_free_space == 900 &&
                cfg::start_on_monitor == 2 && cfg::ris_sync_mode == 3;
       },
       "numbers"},
      {{"-oo_befund_hl7_server", "hl7", "-oo_befund_hl7_port", "2575", "-wiki", "Seite", "-style",
        "Fusion", "-stylesheet", "a.qss"},
       [] {
         return cfg::oo_befund_hl7_server == "hl7" && cfg::oo_befund_hl7_port == 2575 &&
                cfg::wiki_page == "Seite" && cfg::style == "Fusion" && cfg::stylesheet == "a.qss";
       },
       "texts"},
      {{"-splashtime", "1.5"}, [] { return cfg::show_patient_splash_msec == 1500; }, "splash"},
      {{"-splashtime", "0.0015"}, [] { return cfg::show_patient_splash_msec == 1; }, "cut"},
      {{"-splashtime", "1e300"},
       [] { return cfg::show_patient_splash_msec == INT_MAX; },
       "huge splash"},
      {{"-color", "10,20,30"}, [] { return cfg::color == QColor(10, 20, 30); }, "color"},
      {{"-netz", "zelk"}, [] { return netz_name == "zelkwind"; }, "zelk"},
      {{"-netz", "Zelk"}, [] { return netz_name == "Zelk"; }, "Zelk"},
      {{"-netz", "dörfli"}, [] { return netz_name == QString::fromUtf8("dörfli"); }, "utf-8"},
      {{"-sapuser", "sap1"}, [] { return sap_user == "sap1" && rechte_system == 9; }, "sap"},
      {{"-acc", "A1", "-siuids", "1.2", "-seiuids", "1.2.3", "-cid", "C"},
       [] {
         return start_selection && start_selection->acc == "A1" &&
                start_selection->siuids == "1.2" && start_selection->seiuids == "1.2.3" &&
                start_selection->cid == "C" && start_selection->patid.isEmpty();
       },
       "selection"},
      {{"-socket_log_file", "/tmp/s.log", "-socket_log_level", "4"},
       [] {
         return socket_log_switch::file_name() == "/tmp/s.log" && socket_log_switch::level() == 4;
       },
       "socket log"},
      {{"-position", "10x20+300+200"},
       [] {
         return start_position == QRect(10, 20, 300, 200) && start_position.right() == 309 &&
                start_position.bottom() == 219;
       },
       "position"},
      {{"-logfile", "/x", "-syslog", "127.0.0.1", "-befundmonitor", "1", "-split", "2",
        "-radcentre_port", "3", "-fixedname", "f", "-restartargs", "-x 1", "-aufteilung", "a", "b",
        "-language", "de"},
       [] { return start_selection == nullptr && start_x == 0; },
       "values taken, unused"},
      {{"-dcmprint_printer", "P1", "-dcmprint_x"},
       [] { return start_selection == nullptr; },
       "dcmprint skips the next"},
      {{"-aufteilung", "a"},
       [] { return start_selection && start_selection->patid == "a"; },
       "aufteilung needs both"},
      {{"-watch_mprint", "w"},
       [] {
         return cfg::watch_mprint.isEmpty() && start_selection && start_selection->patid == "w";
       },
       "watch needs both"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(parse(c.args), 0) << c.what;
    EXPECT_TRUE(c.holds()) << c.what;
    kit::resetProcessState();
  }
}

TEST(ViewerCmdline, NumbersAreReadLikeAtoiAndRealsInTheCLocale) {
  const std::pair<const char *, int> numbers[] = {
      {"42", 42},
      {"  -7", -7},
      {"+8", 8},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"- 5", 0},
      {"0x10", 0},
      {"3.9", 3},
      {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
  };
  for (const auto &n : numbers) {
    EXPECT_EQ(parse({"-tokensize", n.first}), 0);
    EXPECT_EQ(cfg::token_size, n.second) << "'" << n.first << "'";
  }
  // A comma is never a decimal point, whatever the user's locale.
  EXPECT_EQ(parse({"-lenszoom", "2,5"}), 0);
  EXPECT_EQ(cfg::lupenzoom, 2.0);
  EXPECT_EQ(parse({"-lenszoom", " 1.75x"}), 0);
  EXPECT_EQ(cfg::lupenzoom, 1.75);
}

TEST(ViewerCmdline, CoresAreBoundedByTheProcessors) {
  const int processors = QThread::idealThreadCount();
  const std::pair<const char *, int> cases[] = {
      {"0", 1},
      {"-3", 1},
      {"1", 1},
      {"100000", processors},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parse({"-cores", c.first}), 0);
    EXPECT_EQ(cfg::ladelogik_cores, c.second) << c.first;
  }
}

TEST(ViewerCmdline, MissingValueStandingLast) {
  // Options that stop the parse with -1.
  for (const char *opt : {"-autoload_days",
                          "-cachesize",
                          "-monitor",
                          "-ris_sync_mode",
                          "-oo_befund_hl7_port",
                          "-oo_befund_hl7_server",
                          "-stylesheet",
                          "-style",
                          "-wiki",
                          "-splashtime",
                          "-cores",
                          "-color",
                          "-netz",
                          "-language",
                          "-sapuser",
                          "-acc",
                          "-patid",
                          "-siuids",
                          "-cid",
                          "-seiuids",
                          "-logfile",
                          "-syslog",
                          "-socket_log_file",
                          "-socket_log_level",
                          "-binlog",
                          "-cachedir"}) {
    const QList<QVariant> before = allKeys();
    EXPECT_EQ(parse({opt}), -1) << opt;
    EXPECT_EQ(changedKeys(before), QStringList()) << opt;
    EXPECT_EQ(start_selection, nullptr) << opt;
    EXPECT_EQ(bin_log, nullptr) << opt;
    EXPECT_FALSE(cachedir_given) << opt;
  }
  // Options whose missing value is ignored.
  for (const char *opt : {"-fontsize",
                          "-lenssize",
                          "-lenszoom",
                          "-tokensize",
                          "-x",
                          "-y",
                          "-risport",
                          "-fusion_port",
                          "-q",
                          "-footswitch_port",
                          "-config_server",
                          "-cs",
                          "-config_server_backup",
                          "-csb",
                          "-regid",
                          "-tolvarloaderinfo",
                          "-ris",
                          "-videorecord_crop",
                          "-watch_mprint",
                          "-rcc",
                          "-befundmonitor",
                          "-split",
                          "-radcentre_port",
                          "-fixedname",
                          "-aufteilung",
                          "-restartargs",
                          "-dcmprint_x"}) {
    const QList<QVariant> before = allKeys();
    EXPECT_EQ(parse({opt}), 0) << opt;
    EXPECT_EQ(changedKeys(before), QStringList()) << opt;
  }
  // Options whose missing value is the empty text.
  https_login_user = "old";
  permission_password = "old";
  EXPECT_EQ(parse({"-htuser"}), 0);
  EXPECT_EQ(https_login_user, QString(""));
  EXPECT_EQ(parse({"-password"}), 0);
  EXPECT_EQ(permission_password, QByteArray(""));
  EXPECT_EQ(rechte_system, 3);
}

TEST(ViewerCmdline, StoppedParseSkipsTheListenStep) {
  cfg::listen_mode = false;
  EXPECT_EQ(parse({"-listen", "-fs", "-cores"}), -1);
  EXPECT_EQ(fullscreen, 1); // what came before stays
  EXPECT_FALSE(cfg::listen_mode);

  cfg::listen_mode = true;
  EXPECT_EQ(parse({"-patid", "P1", "-wiki"}), -1);
  EXPECT_EQ(start_selection->patid, "P1");
  EXPECT_TRUE(cfg::listen_mode);
}

TEST(ViewerCmdline, ListenModeAtTheEnd) {
  struct Case {
    std::initializer_list<const char *> args;
    bool before;
    bool after;
  };
  const Case cases[] = {
      {{}, true, true},
      {{}, false, false},
      {{"-fs"}, true, true},
      {{"P1"}, true, false},
      {{"-acc", "A"}, true, false},
      {{"-listen", "P1"}, false, true},
      {{"P1", "-listen"}, false, true},
  };
  for (const Case &c : cases) {
    kit::resetProcessState();
    cfg::listen_mode = c.before;
    EXPECT_EQ(parse(c.args), 0);
    EXPECT_EQ(cfg::listen_mode, c.after);
  }
}

TEST(ViewerCmdline, WebProtocolOptionsSetTheCurrentArchive) {
  EXPECT_EQ(parse({"-https"}), 0); // no current archive: only the rights system
  EXPECT_EQ(rechte_system, 7);
  ARCHIV *a = archivList.add(QStringLiteral("Haus"), QStringLiteral("192.0.2.1"), -1);
  archivList.current = a;
  EXPECT_EQ(parse({"-https"}), 0);
  EXPECT_EQ(a->protocol, 1);
  EXPECT_EQ(a->port, 443);
  rechte_system = 0;
  EXPECT_EQ(parse({"-http"}), 0);
  EXPECT_EQ(rechte_system, 7);
  EXPECT_EQ(a->protocol, 0);
  EXPECT_EQ(a->port, 80);
}

// ------------------------------------------------------- server override

TEST(ViewerCmdline, ServerOverrideOnlyUntaggedOrAllowed) {
  char tagged[] = "SITE netz=demo";
  char untagged[] = "XTOLVARXXXX";
  struct Case {
    char *tag;
    bool allow;
    std::initializer_list<const char *> args;
    const char *override_; // nullptr: stays null
    const char *patid;     // nullptr: no start selection
  };
  const Case cases[] = {
      {untagged, false, {"-s", "srv1"}, "srv1", nullptr},
      {tagged, true, {"-s", "srv1"}, "srv1", nullptr},
      {tagged, false, {"-s", "srv1"}, nullptr, "srv1"},
      {untagged, false, {"-s"}, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    kit::resetProcessState();
    cfg::config_tagging = c.tag;
    EXPECT_EQ(parse(c.args, c.allow), 0);
    if (c.override_)
      EXPECT_EQ(server_override, QByteArray(c.override_)) << c.tag;
    else
      EXPECT_TRUE(server_override.isNull()) << c.tag;
    if (c.patid)
      EXPECT_TRUE(start_selection && start_selection->patid == c.patid) << c.tag;
    else
      EXPECT_EQ(start_selection, nullptr) << c.tag;
  }
}

// ----------------------------------------------------------- cache directory

TEST(ViewerCmdline, CacheDirOnlyWithOverrides) {
  qputenv("TOLVAR_CMDLINE_BASE", "/srv/base");
  const struct {
    const char *value;
    QString expected;
  } cases[] = {
      {"%tolvar_cmdline_base%//sub/./a/../b/", QStringLiteral("/srv/base/sub/b")},
      {"/x/%TOLVAR_CMDLINE_BASE%%TOLVAR_CMDLINE_BASE%", QStringLiteral("/x/srv/base/srv/base")},
      {"%TOLVAR_CMDLINE_NOT_SET%/c", QStringLiteral("%TOLVAR_CMDLINE_NOT_SET%/c")},
      {".", QDir::currentPath()},
      {"rel/../cache", QStringLiteral("cache")},
  };
  for (const auto &c : cases) {
    kit::resetProcessState();
    EXPECT_EQ(parse({"-cachedir", c.value}, true), 0);
    EXPECT_EQ(cfg::cachedir, c.expected) << c.value;
    EXPECT_TRUE(cachedir_given);
  }
  kit::resetProcessState();
  const QString before = cfg::cachedir;
  EXPECT_EQ(parse({"-cachedir", "/elsewhere", "P1"}, false), 0);
  EXPECT_EQ(cfg::cachedir, before);
  EXPECT_TRUE(cachedir_given);
  EXPECT_EQ(start_selection->patid, "P1"); // the value was taken
  qunsetenv("TOLVAR_CMDLINE_BASE");
}

// ------------------------------------------------------ positional arguments

TEST(ViewerCmdline, PositionalArguments) {
  EXPECT_EQ(parse({"P-17", "anna", "192.0.2.9"}), 0);
  ASSERT_NE(start_selection, nullptr);
  EXPECT_EQ(start_selection->patid, "P-17");
  EXPECT_EQ(UserIdentity::given_name(), QStringLiteral("anna"));
  EXPECT_EQ(scn_address, "192.0.2.9");

  // "-patid" counts as the first, so the next one is the user name.
  kit::resetProcessState();
  EXPECT_EQ(parse({"-patid", "P2", "bert"}), 0);
  EXPECT_EQ(start_selection->patid, "P2");
  EXPECT_EQ(UserIdentity::given_name(), QStringLiteral("bert"));
  EXPECT_TRUE(scn_address.isNull());

  // Bytes as typed, including ones that are not UTF-8.
  kit::resetProcessState();
  EXPECT_EQ(parse({"M\xfcller%s", "J\xc3\xb6rg"}), 0);
  EXPECT_EQ(start_selection->patid, QByteArray("M\xfcller%s"));
  EXPECT_EQ(UserIdentity::given_name(), QString::fromUtf8("Jörg"));
}

class DicomdirArgument : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    root = QDir(tmp.path()).canonicalPath();
    QDir::setCurrent(root);
  }
  static bool touch(const QString &path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly);
  }
  QTemporaryDir tmp;
  kit::CwdScope cwd;
  QString root;
};

TEST_F(DicomdirArgument, AnExistingFileGivesItsDirectory) {
  ASSERT_TRUE(touch(root + "/cd/DICOMDIR"));
  ASSERT_TRUE(touch(root + "/cd/sub/tolvardd.dat"));
  ASSERT_TRUE(touch(root + "/ö-Ω/DICOMDIR"));
  ASSERT_EQ(symlink("cd/DICOMDIR", QFile::encodeName(root + "/link_DD").constData()), 0);
  const struct {
    const char *arg;
    QString directory;
    QString file;
  } cases[] = {
      {"cd/DICOMDIR", root + "/cd", root + "/cd/DICOMDIR"},
      {"./cd//../cd/DICOMDIR", root + "/cd", root + "/cd/DICOMDIR"},
      {"cd/sub/tolvardd.dat", root + "/cd/sub", root + "/cd/sub/tolvardd.dat"},
      // A link counts with the file it points at.
      {"link_DD", root + "/cd", root + "/cd/DICOMDIR"},
      {"ö-Ω/DICOMDIR", root + "/ö-Ω", root + "/ö-Ω/DICOMDIR"},
  };
  for (const auto &c : cases) {
    kit::resetProcessState();
    cfg::listen_mode = true;
    EXPECT_EQ(parse({c.arg, "anna"}), 0) << c.arg;
    EXPECT_EQ(dicomdir_path, QFile::encodeName(c.directory)) << c.arg;
    EXPECT_EQ(cfg::commandline_filename, QFile::encodeName(c.file)) << c.arg;
    EXPECT_EQ(start_selection, nullptr) << c.arg;
    EXPECT_FALSE(cfg::listen_mode) << c.arg;
    EXPECT_EQ(UserIdentity::given_name(), QStringLiteral("anna"));
  }
  // "-listen" wins over a DICOMDIR.
  kit::resetProcessState();
  cfg::listen_mode = false;
  EXPECT_EQ(parse({"cd/DICOMDIR", "-listen"}), 0);
  EXPECT_TRUE(cfg::listen_mode);
  // A DICOMDIR needs no right for an unsigned RIS call.
  kit::resetProcessState();
  Permissions::unsignierter_ris_einsprung = 0;
  EXPECT_EQ(parse({"cd/DICOMDIR"}), 0);
  EXPECT_FALSE(dicomdir_path.isNull());
}

TEST_F(DicomdirArgument, OtherwiseAPatientId) {
  ASSERT_TRUE(touch(root + "/plain/file"));
  ASSERT_TRUE(QDir(root).mkpath("DICOMDIR")); // a directory, not a file
  ASSERT_TRUE(touch(root + "/DD/x"));
  for (const char *arg : {"nothere/DICOMDIR", "DICOMDIR", "plain/file", "DD", "DD/"}) {
    kit::resetProcessState();
    EXPECT_EQ(parse({arg}), 0) << arg;
    EXPECT_TRUE(dicomdir_path.isNull()) << arg;
    EXPECT_TRUE(cfg::commandline_filename.isEmpty()) << arg;
    ASSERT_NE(start_selection, nullptr) << arg;
    EXPECT_EQ(start_selection->patid, QByteArray(arg));
  }
}

// ------------------------------------------------------------ logging switches

TEST(ViewerCmdline, ConsoleWritesLogLinesToStderrWithoutOwningIt) {
  EXPECT_EQ(parse({"-console"}), 0);
  EXPECT_TRUE(cfg::redirect_to_console);
  EXPECT_TRUE(cfg::use_logfile);
  ASSERT_NE(log_file, nullptr);
  EXPECT_NE(fileno(log_file), fileno(stderr));
  struct stat a {
  }, b{};
  ASSERT_EQ(fstat(fileno(log_file), &a), 0);
  ASSERT_EQ(fstat(fileno(stderr), &b), 0);
  EXPECT_TRUE(a.st_dev == b.st_dev && a.st_ino == b.st_ino);
  // A second "-console" replaces the stream instead of leaking it.
  FILE *first = log_file;
  const int firstFd = fileno(first);
  EXPECT_EQ(parse({"-console"}), 0);
  EXPECT_NE(log_file, first);
  reset_logging_state(); // closes the log stream
  EXPECT_NE(fcntl(fileno(stderr), F_GETFD), -1);
  EXPECT_EQ(fcntl(firstFd, F_GETFD), -1);
}

TEST(ViewerCmdline, BinLogIsCreatedOnce) {
  QTemporaryDir tmp;
  const QByteArray first = QFile::encodeName(tmp.path() + "/a.blog");
  const QByteArray second = QFile::encodeName(tmp.path() + "/b.blog");
  const QtMessageHandler before = qInstallMessageHandler(nullptr);
  qInstallMessageHandler(before);
  EXPECT_EQ(parse({"-binlog", first.constData()}), 0);
  ASSERT_NE(bin_log, nullptr);
  BinLog *log = bin_log;
  EXPECT_TRUE(log->isOpen());
  EXPECT_EQ(parse({"-binlog", second.constData()}), 0);
  EXPECT_EQ(bin_log, log);
  EXPECT_EQ(qInstallMessageHandler(before), binlog_message_handler);
  EXPECT_TRUE(QFile::exists(QFile::decodeName(first)));
  EXPECT_FALSE(QFile::exists(QFile::decodeName(second)));
}

TEST(ViewerCmdline, PasswordsNeverReachTheLog) {
  static QStringList captured;
  captured.clear();
  const QtMessageHandler before = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext &, const QString &m) { captured << m; });
  char tagged[] = "SITE";
  cfg::config_tagging = tagged;
  EXPECT_EQ(parse({"-password", "Geheim-1", "-htpass", "Geheim-2", "-s", "Geheim-3", "-en",
                   "-language", "de", "-user", "u", "-sapuser", "s", "-s"}),
            0);
  qInstallMessageHandler(before);
  EXPECT_FALSE(captured.isEmpty()); // the -s and -en lines
  for (const QString &m : captured)
    EXPECT_FALSE(m.contains(QLatin1String("Geheim-1")) || m.contains(QLatin1String("Geheim-2")))
        << m.toStdString();
  EXPECT_TRUE(captured.join(QString()).contains(QLatin1String("getaggt mit : 'SITE'")));
  EXPECT_TRUE(captured.join(QString()).contains(QLatin1String("-en ohne USE_TRANSLATORS")));
}

// ------------------------------------------------------ font and resources

TEST(ViewerCmdline, FontOptionsActOnTheDisplayFont) {
  QFont font;
  font.setWeight(QFont::Normal);
  display_font = &font;
  EXPECT_EQ(parse({"-antialiasing", "-bold"}), 0);
  EXPECT_TRUE(font.styleStrategy() & QFont::PreferAntialias);
  EXPECT_EQ(font.weight(), 75);
}

TEST(ViewerCmdline, ResourceFileIsRegisteredAtTheRoot) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  {
    QFile f(tmp.path() + "/hello.txt");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("hallo");
  }
  {
    QFile q(tmp.path() + "/r.qrc");
    ASSERT_TRUE(q.open(QIODevice::WriteOnly));
    q.write("<RCC><qresource prefix=\"/cmdline_test\"><file>hello.txt</file></qresource></RCC>");
  }
  QProcess rcc;
  rcc.setWorkingDirectory(tmp.path());
  rcc.start(QStringLiteral("rcc"), {"-binary", "r.qrc", "-o", "r.rcc"});
  if (!rcc.waitForFinished(20000) || rcc.exitCode() != 0)
    GTEST_SKIP() << "rcc not usable";
  const QByteArray path = QFile::encodeName(tmp.path() + "/r.rcc");
  EXPECT_EQ(parse({"-rcc", path.constData()}), 0);
  QFile res(QStringLiteral(":/cmdline_test/hello.txt"));
  EXPECT_TRUE(res.open(QIODevice::ReadOnly));
  EXPECT_EQ(res.readAll(), "hallo");
  res.close();
  QResource::unregisterResource(QFile::decodeName(path));
  // A missing file is still taken as the value.
  EXPECT_EQ(parse({"-rcc", "/nonexistent/x.rcc"}), 0);
  EXPECT_EQ(start_selection, nullptr);
}

// ---------------------------------------------------------------- fatal paths

void parseInChild(std::initializer_list<const char *> list, bool allowOverrides = false) {
  BoxReporter boxes;
  parse(list, allowOverrides);
}

TEST(ViewerCmdlineDeath, UnrecognisedOptionsShowABoxAndEnd) {
  kit::useThreadsafeDeathTests();
  struct Case {
    std::initializer_list<const char *> args;
    const char *shown;
  };
  const Case cases[] = {
      {{"-nosuch"}, "-nosuch"},
      {{"-"}, "-"},
      {{"-Valgrind"}, "-Valgrind"},
      {{"--valgrind"}, "--valgrind"},
      {{"-tiani"}, "-tiani"},
      {{"-eh_dir", "x"}, "-eh_dir"},
      {{"-event_recorder"}, "-event_recorder"},
      {{"-rawmouse"}, "-rawmouse"},
      {{"-%s%n<b>x</b>"}, "-%s%n<b>x</b>"},
      {{"P1", "anna", "192.0.2.1", "vierter"}, "vierter"},
      {{"-patid", "P", "anna", "192.0.2.1", "x"}, "x"},
  };
  for (const Case &c : cases) {
    const QString shown = regexEscaped(QString::fromUtf8(c.shown));
    const QString pattern = QStringLiteral("BOX<Unbekannte Option %1\\\\n><%2><plain=1>.*"
                                           "unknown option %1")
                                .arg(shown, regexEscaped(window_title()));
    EXPECT_EXIT(parseInChild(c.args), testing::KilledBySignal(SIGABRT), pattern.toStdString())
        << c.shown;
  }
}

TEST(ViewerCmdlineDeath, FatalValues) {
  kit::useThreadsafeDeathTests();
  EXPECT_EXIT(parseInChild({"-seiuids", "1.2"}), testing::KilledBySignal(SIGABRT),
              "-seiuid muss nach -siuid angegeben werden");
  EXPECT_EXIT(parseInChild({"-siuids", "", "-seiuids", "1.2"}), testing::KilledBySignal(SIGABRT),
              "-seiuid muss nach -siuid angegeben werden");
  EXPECT_EXIT(parseInChild({"-videorecord"}), testing::KilledBySignal(SIGABRT),
              "Usage: -videorecord <directory>");
  EXPECT_EXIT(
      {
        Permissions::unsignierter_ris_einsprung = 0;
        parseInChild({"P1"});
      },
      testing::KilledBySignal(SIGABRT), "Unsignierter RIS-Einsprung nicht erlaubt");
}

TEST(ViewerCmdlineDeath, UnreadablePositionShowsUsageAndEnds) {
  kit::useThreadsafeDeathTests();
  const QString pattern =
      QStringLiteral("BOX<Usage: -position: startx x starty \\+ width \\+ height><%1><plain=1>")
          .arg(regexEscaped(window_title()));
  for (auto args : {std::initializer_list<const char *>{"-position"},
                    std::initializer_list<const char *>{"-position", "10x20+30"},
                    std::initializer_list<const char *>{"-position", "10 20 30 40"}})
    EXPECT_EXIT(parseInChild(args), testing::KilledBySignal(SIGABRT), pattern.toStdString());
}

TEST(ViewerCmdlineDeath, HelpPrintsUsageAndEndsBeforeLaterArguments) {
  kit::useThreadsafeDeathTests();
  const char *usage = "viewer - start als Daemon\nviewer <patid> - start mit patid\n"
                      "viewer <patid> <arzt> <IP> - sende Scn Nachricht\n";
  for (auto args : {std::initializer_list<const char *>{"--help", "-nosuch"},
                    std::initializer_list<const char *>{"P1", "anna", "--help", "-nosuch"},
                    std::initializer_list<const char *>{"-fs", "-h", "-nosuch"}}) {
    EXPECT_EXIT(
        {
          dup2(fileno(stderr), fileno(stdout)); // the usage goes to stdout
          parse(args);
        },
        testing::ExitedWithCode(1), usage);
  }
}

TEST(ViewerCmdlineDeath, BinLogThatCannotBeOpenedEndsQuietly) {
  kit::useThreadsafeDeathTests();
  EXPECT_EXIT(
      {
        kit::ModalAnswerer answer;
        answer.expect(QStringLiteral("konnte nicht geöffnet werden"), QStringLiteral("&OK"),
                      kit::Match::Contains);
        parse({"-binlog", "/nonexistent/dir/x.blog", "-nosuch"});
      },
      testing::ExitedWithCode(0), "");
}

} // namespace
