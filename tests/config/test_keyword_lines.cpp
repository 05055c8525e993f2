/*
 * Writes short configuration texts to a temporary file, has readConfigFile() read them, and checks
 * the cfg keys, archive lists, receivers and other globals they leave behind. Most groups are
 * tables of cases passed to runCases(), which resets the process state, applies a case's preset,
 * reads its text while expected message boxes are answered, and then runs its check. Lines that
 * end the program are run as death tests in a child process. All tests share the same globals, so
 * each starts from a reset state and restores it when done. The network list tests also use a
 * program-wide count of QString comparisons to tell a keyed lookup from a scan.
 */
#include "config/keyword_lines.h"

#include "config/archiv_list.h"
#include "config/config_file.h"
#include "config/permissions.h"
#include "core/config_record.h"
#include "core/loader_globals.h"
#include "core/log/socket_log_switch.h"
#include "tests/kit/child_process.h"
#include "tests/kit/modal_answerer.h"
#include "tests/kit/process_state.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <climits>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

// Every QString equality in this program, counted. The libraries linked in
// call this definition rather than Qt's, so a test can count comparisons.
int g_stringEquals = 0;
// compare() does the work because using == here would call this function again. It is
// case-sensitive by default, so the result is the usual equality.
bool operator==(const QString &a, const QString &b) noexcept {
  ++g_stringEquals;
  return a.compare(b) == 0;
}

namespace {

// An ASSERT in a helper leaves only the helper. If the file cannot be opened the test is marked
// failed, but the caller goes on to its checks without anything having been read.
void readText(const QByteArray &content, bool interactive = false) {
  // The directory is deleted when dir goes out of scope, so it has to live until the reader has
  // returned.
  QTemporaryDir dir;
  const QString path = dir.filePath("keywords.cfg");
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(content);
  // Closing flushes the buffered bytes; the reader opens the file by its path and could otherwise
  // find it incomplete.
  f.close();
  readConfigFile(interactive, path.toUtf8().constData());
}

// One row of a test table. The order of the arguments is not the order of use: prepare runs before
// the file is read and check after it. It comes second because many rows need no preset.
struct Case {
  Case(
      const char *file, std::function<void()> check, std::function<void()> prepare = [] {},
      bool unrecognised = false, const char *box = "", bool interactive = false)
      : file(file), check(std::move(check)), prepare(std::move(prepare)),
        unrecognised(unrecognised), box(QString::fromUtf8(box)), interactive(interactive) {}
  // The text of the configuration file, not its name. It is built from a C string, so it ends at
  // the first zero byte.
  QByteArray file;
  std::function<void()> check;
  // Presets globals after the reset. It is needed where the default already equals the expected
  // result, since the check would otherwise pass without the line having any effect.
  std::function<void()> prepare;
  bool unrecognised; // the (last) line ends as an unrecognised line
  QString box;       // an information box with this text is expected
  bool interactive;
};

// Runs each row from a clean state. A failed expectation does not stop the loop, and the trace
// names the text being read, so one run reports all failing rows.
void runCases(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file.constData());
    // The reset comes before prepare(), or it would wipe out the preset.
    kit::resetProcessState();
    c.prepare();
    {
      // The inner block ends the answerer's life before the checks run, so it covers the reading
      // alone.
      kit::ModalAnswerer answer;
      // With no box text nothing is announced to the answerer, so a row that should raise a
      // message has to name it.
      if (!c.box.isEmpty())
        answer.expect(c.box, QMessageBox::Ok);
      readText(c.file, c.interactive);
      EXPECT_TRUE(answer.allAnswered()) << answer.failures().join("\n").toStdString();
    }
    // Compares yes or no, not the text. As unrecognised defaults to false, every ordinary row also
    // asserts that all its lines were taken, even when its check looks at a single key.
    EXPECT_EQ(!unrecognisedConfigLines.isEmpty(), c.unrecognised)
        << unrecognisedConfigLines.constData();
    c.check();
  }
  // The last row's values would otherwise leak into the next test.
  kit::resetProcessState();
}

TEST(KeywordTable, NoKeywordIsHiddenByAnEarlierOne) {
  // Pins the size of the table, so a keyword added or removed has to be matched by a change here.
  ASSERT_EQ(keywordCount(), 233);
  for (int i = 0; i < keywordCount(); ++i) {
    // Visits each pair once, with j always the earlier entry: 233 keywords give 233 * 232 / 2 =
    // 27028 pairs.
    for (int j = 0; j < i; ++j) {
      const char *earlier = keywordAt(j), *later = keywordAt(i);
      // Only the whole-line keywords may stand before a longer keyword.
      if (std::strcmp(earlier, "create_usb_cache") == 0 || std::strcmp(earlier, "no11") == 0)
        continue;
      // Comparing over the earlier keyword's length asks whether it is a prefix of the later one.
      // "send_to_internet" ahead of "send_to_internet_via_token" would fail here, and so would the
      // same keyword listed twice.
      EXPECT_NE(std::strncmp(later, earlier, std::strlen(earlier)), 0)
          << later << " is never reached behind " << earlier;
    }
  }
}

// Keywords whose presence alone has the effect. Some touch more than one key, as videocapture also
// turns on show_worklist, and of two opposing lines the later wins: offline sets 2 and a following
// online sets 0.
TEST(KeywordLines, FlagsAndFixedEffects) {
  // Rows that expect a key to be off after its line first switch it on, as "tokens" does. The
  // whole-line keywords work differently: "create_usb_cache yes" is not taken at all, so the key
  // stays false and the line ends up among the unrecognised ones.
  runCases({
      {"show_medicad", [] { EXPECT_TRUE(cfg::show_medicad); }},
      {"show_medicad=0", [] { EXPECT_TRUE(cfg::show_medicad); }}, // flags ignore the rest
      {"show_MR_labels false", [] { EXPECT_TRUE(cfg::show_MR_labels); }},
      {"crlocalizer", [] { EXPECT_EQ(cfg::crlocalizer, 1); }},
      {"zeige_referenzlinien_default", [] { EXPECT_EQ(cfg::zeige_referenzlinien_default, 1); }},
      {"create_usb_cache", [] { EXPECT_TRUE(cfg::create_usb_cache); }},
      {"create_usb_cache yes", [] { EXPECT_FALSE(cfg::create_usb_cache); }, [] {}, true},
      {"no11   ", [] { EXPECT_FALSE(cfg::RESIZE11); }}, // trailing blanks are cut first
      {"no11x", [] { EXPECT_TRUE(cfg::RESIZE11); }, [] {}, true},
      {"dual", [] { EXPECT_EQ(cfg::nr_monitors, 2); }},
      {"mammo", [] { EXPECT_TRUE(cfg::use_hanging && cfg::use_mammo); },
       [] { cfg::use_hanging = cfg::use_mammo = false; }},
      {"videocapture", [] { EXPECT_TRUE(cfg::videocapture && cfg::show_worklist); }},
      {"citrix", [] { EXPECT_TRUE(cfg::terminalserver); }},
      {"nogl", [] { EXPECT_EQ(cfg::graphic_engine, 3); }},
      {"nofusion", [] { EXPECT_EQ(cfg::fusion_port, 0); }},
      {"tokens", [] { EXPECT_FALSE(cfg::cr_bilder_sofort_zeigen); },
       [] { cfg::cr_bilder_sofort_zeigen = true; }},
      {"notokens", [] { EXPECT_TRUE(cfg::cr_bilder_sofort_zeigen); }},
      {"viewer_set_ct_filter_thinslices", [] { EXPECT_EQ(cfg::default_ct_slice_filter, 1); }},
      {"password_free_ko_management", [] { EXPECT_TRUE(cfg::password_free_ko_managment); }},
      {"quick_visualinspection", [] { EXPECT_TRUE(cfg::quickVisualinspection); }},
      {"show_one_slice_in_localizer", [] { EXPECT_FALSE(cfg::show_all_slices_in_localizer); }},
      {"hide_processed_data_warning", [] { EXPECT_FALSE(cfg::show_processed_data_warning); }},
      {"isoft_call_with_pc",
       [] {
         // The %1 is part of the stored text and is kept as written.
         EXPECT_EQ(cfg::isoft_activate_patient_via_pid, "call_iSOFT?tp=ACTIVATE_PATIENT&pc=%1");
       }},
      {"anonym", [] { EXPECT_TRUE(anonym_mode); }},
      {"fullscreen\nnofullscreen", [] { EXPECT_EQ(fullscreen, 0); }},
      {"fullscreen", [] { EXPECT_EQ(fullscreen, 1); }},
      {"offline", [] { EXPECT_EQ(cfg::work_offline, 2); }},
      {"offline\nonline", [] { EXPECT_EQ(cfg::work_offline, 0); }},
      {"evaluate_permission_pstate_view", [] { EXPECT_EQ(evaluate_permission_pstate_view, 1); }},
      {"evaluate_permission_worklist_view",
       [] { EXPECT_EQ(evaluate_permission_worklist_view, 1); }},
      {"show_stddev\nbefundmonitor 2\nvertical\ndcmprint_x\nworklist: a,b\nlanguage de",
       [] { EXPECT_FALSE(cfg::show_stddev); }}, // taken, nothing changes
      // Longer keywords stand first.
      {"send_to_internet_via_token",
       [] { EXPECT_TRUE(cfg::send_to_internet_via_token && !cfg::send_to_internet); }},
      {"visualinspection_reminder",
       [] { EXPECT_TRUE(cfg::visualinspection_reminder && !cfg::visualinspection); }},
  });
}

// Where the value begins differs by keyword. For show_all_tokens the "=" belongs to the value, so
// "=0" is not a false word and the key becomes true. For varnok_merkmale_mit_zeitfilter the "=" is
// a separator, and the same "=0" gives false.
TEST(KeywordLines, TruthValuesByValuePosition) {
  // What counts as true differs as well. is_vital_vitrea_active wants a number, so 3 is true and
  // "yes" is false, while "yes" is true for update_tokencontainer_on_searchresult_click. A bare
  // keyword mostly means true, but a bare load_ko_on_riscall leaves a key that was false at false.
  runCases({
      {"show_all_tokens", [] { EXPECT_TRUE(cfg::show_all_tokens); }},
      {"show_all_tokens 0", [] { EXPECT_FALSE(cfg::show_all_tokens); },
       [] { cfg::show_all_tokens = true; }},
      {"show_all_tokens False", [] { EXPECT_FALSE(cfg::show_all_tokens); },
       [] { cfg::show_all_tokens = true; }},
      {"show_all_tokens=0", [] { EXPECT_TRUE(cfg::show_all_tokens); }}, // "=0" is the value
      {"varnok_merkmale_mit_zeitfilter=0",
       [] { EXPECT_FALSE(cfg::varnok_merkmale_mit_zeitfilter); },
       [] { cfg::varnok_merkmale_mit_zeitfilter = true; }},
      {"varnok_merkmale_mit_zeitfilter", [] { EXPECT_TRUE(cfg::varnok_merkmale_mit_zeitfilter); }},
      {"autoclose_import_dialog=1", [] { EXPECT_TRUE(cfg::autoclose_import_dialog); }},
      {"load_ko_on_riscall", [] { EXPECT_FALSE(cfg::load_ko_on_riscall); },
       [] { cfg::load_ko_on_riscall = false; }},
      {"load_ko_on_riscall 0", [] { EXPECT_FALSE(cfg::load_ko_on_riscall); }},
      {"update_tokencontainer_on_searchresult_click yes",
       [] { EXPECT_TRUE(cfg::update_tokencontainer_on_searchresult_click); },
       [] { cfg::update_tokencontainer_on_searchresult_click = false; }},
      {"snapshot_active 0", [] { EXPECT_FALSE(cfg::snapshot_active); }},
      {"snapshot_active", [] { EXPECT_TRUE(cfg::snapshot_active); },
       [] { cfg::snapshot_active = false; }},
      {"is_vital_vitrea_active 3", [] { EXPECT_TRUE(cfg::is_vital_vitrea_active); }},
      {"is_vital_vitrea_active yes", [] { EXPECT_FALSE(cfg::is_vital_vitrea_active); },
       [] { cfg::is_vital_vitrea_active = true; }},
      {"taskbar_always_visible", [] { EXPECT_TRUE(cfg::taskbar_always_visible); }},
      {"taskbar_always_visible 2", [] { EXPECT_TRUE(cfg::taskbar_always_visible); }},
      {"taskbar_always_visible 0", [] { EXPECT_FALSE(cfg::taskbar_always_visible); },
       [] { cfg::taskbar_always_visible = true; }},
      {"taskbar_always_visible=1", [] { EXPECT_FALSE(cfg::taskbar_always_visible); },
       [] { cfg::taskbar_always_visible = true; }},
  });
}

// Covers conversion, limits and bad input. Monitors count from 1 in the file and from 0 in the
// key, so 3 becomes 2. Seconds become milliseconds, so 2.5 becomes 2500, and 1e12 is held at
// INT_MAX instead of overflowing. The reminder time loses its fraction: 6.7 becomes 6.0.
TEST(KeywordLines, Numbers) {
  // The upper limit for cores depends on the machine, so it is asked for here and captured by the
  // row that writes 100000. The lower limit is 1, which 0 and -4 both reach.
  const int cpus = QThread::idealThreadCount();
  // Bad numbers end in two ways. "cachesize=" and "cores " have no value and count as
  // unrecognised, whereas "datacare_port=abc" is taken and leaves 5899. 1e50 is beyond the range
  // of a float and "inf" is not finite; neither reaches its angle key, which hold 90 and 30.
  runCases({
      {"monitor 1", [] { EXPECT_EQ(cfg::start_on_monitor, 0); }},
      {"monitor=3", [] { EXPECT_EQ(cfg::start_on_monitor, 2); }},
      {"splashtime 2.5", [] { EXPECT_EQ(cfg::show_patient_splash_msec, 2500); }},
      {"splashtime=1e12", [] { EXPECT_EQ(cfg::show_patient_splash_msec, INT_MAX); }},
      {"cachesize=1234", [] { EXPECT_EQ(cfg::cache_free_space, 1234); }},
      {"cachesize=", [] { EXPECT_EQ(cfg::cache_free_space, 5000); }, [] {}, true},
      {"fusion_port 7000", [] { EXPECT_EQ(cfg::fusion_port, 7000); }},
      {"cores 0", [] { EXPECT_EQ(cfg::ladelogik_cores, 1); }},
      {"cores=-4", [] { EXPECT_EQ(cfg::ladelogik_cores, 1); }},
      {"cores 100000", [cpus] { EXPECT_EQ(cfg::ladelogik_cores, cpus); }},
      {"cores ", [] { EXPECT_EQ(cfg::ladelogik_cores, 1); }, [] {}, true},
      {"winscribe_mode 3", [] { EXPECT_EQ(cfg::winscribe_mode, 3); }},
      {"winscribe_mode x", [] { EXPECT_EQ(cfg::winscribe_mode, 0); }},
      {"max_hl7todcm_structured_reports 5",
       [] { EXPECT_EQ(cfg::max_hl7todcm_structured_reports, 5); }},
      {"max_hl7todcm_structured_reports=5",
       [] { EXPECT_EQ(cfg::max_hl7todcm_structured_reports, -1); }},
      {"datacare_port=4000", [] { EXPECT_EQ(cfg::datacare_port, 4000); }},
      {"datacare_port=abc", [] { EXPECT_EQ(cfg::datacare_port, 5899); }},
      {"datacare_password_timeout=30", [] { EXPECT_EQ(cfg::datacare_password_timeout, 30); }},
      {"malkasten_snap_angle 22.5", [] { EXPECT_FLOAT_EQ(cfg::malkasten_snap_angle, 22.5f); }},
      {"malkasten_snap_angle", [] { EXPECT_FLOAT_EQ(cfg::malkasten_snap_angle, 15.0f); }},
      {"live_cursor_max_angle=45.5", [] { EXPECT_FLOAT_EQ(cfg::live_cursor_max_angle, 45.5f); }},
      {"live_cursor_max_angle=1e50", [] { EXPECT_FLOAT_EQ(cfg::live_cursor_max_angle, 90.0f); }},
      {"live_cursor_maximalabstand 12",
       [] { EXPECT_FLOAT_EQ(cfg::live_cursor_maximalabstand, 12.0f); }},
      {"auto_sync_max_angle=inf", [] { EXPECT_FLOAT_EQ(cfg::auto_sync_max_angle, 30.0f); }},
      {"keep_same_orientation_max_angle=5",
       [] { EXPECT_FLOAT_EQ(cfg::keep_same_orientation_max_angle, 5.0f); }},
      {"visualinspection_reminder_time=6.7",
       [] { EXPECT_DOUBLE_EQ(cfg::visualinspection_reminder_time, 6.0); }},
      {"show_context_help=2", [] { EXPECT_EQ(cfg::show_context_help, 1); }},
      {"show_context_help 2", [] { EXPECT_EQ(cfg::show_context_help, 2); }},
      {"show_context_help   0", [] { EXPECT_EQ(cfg::show_context_help, 0); }},
      {"show_context_help 7", [] { EXPECT_EQ(cfg::show_context_help, 1); }},
      {"fontsize 20\ntokensize=64",
       [] { EXPECT_TRUE(cfg::font_size == 20 && cfg::token_size == 64); }},
      {"socket_log_level=3", [] { EXPECT_EQ(socket_log_switch::level(), 3); }},
  });
}

// Text may arrive as UTF-8 or Latin-1: the single byte e4 and the pair c3 a4 both have to end as
// "ä". When adding rows, note that a C++ hex escape swallows every hex digit behind it, so a
// letter from a to f must not follow directly.
TEST(KeywordLines, Texts) {
  // Blanks are treated per keyword. modality_types drops one blank after its colon and keeps the
  // second, footswitch_port keeps the blank after "=", medicad_application_from_server trims both
  // ends, and dicom_default_receiver_name also squeezes inner runs, so "  A   B" becomes "A B".
  runCases({
      {"medicad_application_from_server  C:\\mc\\medi.exe  ",
       [] { EXPECT_EQ(cfg::medicad_application_from_server, "C:\\mc\\medi.exe"); }},
      {"tolvar2edossier_text \xe4x",
       [] { EXPECT_EQ(cfg::tolvar2edossier_text, QString::fromUtf8("äx")); }},
      {"syngo_application_from_server \xc3\xa4 ",
       [] { EXPECT_EQ(cfg::syngo_application_from_server, QString::fromUtf8("ä")); }},
      {"vital_vitrea_parameter=  a b", [] { EXPECT_EQ(cfg::vital_vitrea_parameter, "a b"); }},
      {"studymodel_dateformat=yyyy ", [] { EXPECT_EQ(cfg::studymodel_dateformat, "yyyy"); }},
      {"modality_types:  CT MR", [] { EXPECT_EQ(cfg::modality_types, " CT MR"); }},
      {"footswitch_port= /dev/ttyS0", [] { EXPECT_EQ(cfg::footswitch_port, " /dev/ttyS0"); }},
      {"ffplay_base_url=http://h/v", [] { EXPECT_EQ(cfg::ffplay_base_url, "http://h/v"); }},
      {"dicom_default_receiver_name=  A   B",
       [] { EXPECT_EQ(cfg::dicom_default_receiver_name, "A B"); }},
      {"videorecord   a   b",
       [] {
         // This line has three effects: it stores the text with its blanks squeezed, turns the
         // worklist on and turns tolvar_live off. The preset of true below makes the last one
         // visible.
         EXPECT_EQ(cfg::videorecord, "a b");
         EXPECT_TRUE(cfg::show_worklist);
         EXPECT_FALSE(cfg::tolvar_live);
       },
       [] { cfg::tolvar_live = true; }},
      {"ris=host:10200",
       [] { EXPECT_TRUE(cfg::RIS_LISTENER == "host:10200" && cfg::use_ris_interface); }},
      {"tg18_betreiber= Kr\xe4mer ",
       [] { EXPECT_EQ(cfg::tg18_betreiber, QString::fromUtf8("Krämer")); }},
      {"tg18_betreiber= Kr\xc3\xa4mer",
       [] { EXPECT_EQ(cfg::tg18_betreiber, QString::fromUtf8("Krämer")); }},
      {"config_server:  cfg.local", [] { EXPECT_EQ(cfg::config_server, " cfg.local"); }},
      {"style  Fusion", [] { EXPECT_EQ(cfg::style, " Fusion"); }},
      {"stylesheet x.qss", [] { EXPECT_EQ(cfg::stylesheet, "x.qss"); }},
      {"default_profile 3", [] { EXPECT_EQ(cfg::default_profile, "3"); }},
      {"default_profile x", [] { EXPECT_EQ(cfg::default_profile, "before"); },
       [] { cfg::default_profile = "before"; }},
      {"socket_log_file=/tmp/sock.log",
       [] { EXPECT_EQ(socket_log_switch::file_name(), "/tmp/sock.log"); }},
  });
}

TEST(KeywordLines, CacheDirGetsEnvironmentAndCleaning) {
  // Set in upper case while the row writes %tolvar_cfg_base%, so the name has to be found
  // regardless of case.
  qputenv("TOLVAR_CFG_BASE", "/srv/base");
  // The first row expands to /srv/base//x/./y/../z/ and is then cleaned: the double slash, the "."
  // and the final slash go, and ".." removes y, leaving /srv/base/x/z. An unknown variable stays
  // in the path as written, and a lone "/" is not stripped to nothing.
  runCases({
      {"cachedir=%tolvar_cfg_base%//x/./y/../z/",
       [] { EXPECT_EQ(cfg::cachedir, "/srv/base/x/z"); }},
      {"cachedir=%NO_SUCH_VARIABLE_HERE%/c",
       [] { EXPECT_EQ(cfg::cachedir, "%NO_SUCH_VARIABLE_HERE%/c"); }},
      {"cachedir=/", [] { EXPECT_EQ(cfg::cachedir, "/"); }},
      {"cachedir=", [] { EXPECT_TRUE(cfg::cachedir.isEmpty()); }, [] {}, true},
  });
  // The environment belongs to the whole process, so the variable would otherwise stay set for
  // later tests.
  qunsetenv("TOLVAR_CFG_BASE");
}

TEST(KeywordLines, ListsSetsAndRectangles) {
  // Incomplete values differ in effect: a rectangle with three numbers changes nothing, while
  // videorecord_crop keeps the numbers read so far. watch_mprint needs both of its parts, so
  // "only" leaves it empty.
  runCases({
      {"centerwindow_key_f3 40 200",
       [] {
         // The extra parentheses are needed because the preprocessor would split the macro's
         // arguments at the commas inside the angle brackets and braces.
         EXPECT_EQ(cfg::centerwindow_key_f3, (std::array<int, 2>{40, 200}));
       },
       [] {
         // {40, 200} is also what this key holds after a reset, so without another starting value
         // the row would prove nothing.
         cfg::centerwindow_key_f3 = {1, 1};
       }},
      {"centerwindow_key_f11 -5 7",
       [] {
         EXPECT_EQ(cfg::centerwindow_key_f11, (std::array<int, 2>{-5, 7}));
       }},
      {"centerwindow_key_f12 40 200",
       [] {
         // There is no key for f12. The line is still taken, and the check makes sure it does not
         // fall to f1, whose name it begins with.
         EXPECT_EQ(cfg::centerwindow_key_f1, (std::array<int, 2>{35, 80}));
       }},
      {"centerwindow_key_f3 40",
       [] {
         // One number is not enough for the pair, so the value from the reset stays.
         EXPECT_EQ(cfg::centerwindow_key_f3, (std::array<int, 2>{40, 200}));
       }},
      {"videorecord_crop=1+2+3+4",
       [] {
         EXPECT_EQ(cfg::videorecord_crop, (std::array<int, 4>{1, 2, 3, 4}));
       }},
      {"videorecord_crop=5+6+x",
       [] {
         // 5 and 6 are stored, then the x stops the reading, and the last two elements keep the 9s
         // from the preset.
         EXPECT_EQ(cfg::videorecord_crop, (std::array<int, 4>{5, 6, 9, 9}));
       },
       [] {
         cfg::videorecord_crop = {9, 9, 9, 9};
       }},
      {"position 10x20+300+400", [] { EXPECT_EQ(start_position, QRect(10, 20, 300, 400)); }},
      {"position 10x20+300", [] { EXPECT_EQ(start_position, QRect(1, 2, 3, 4)); },
       [] { start_position = QRect(1, 2, 3, 4); }},
      {"watch_mprint=dir, AET",
       [] { EXPECT_TRUE(cfg::watch_mprint == "dir" && cfg::watch_mprint_wl_aet == "AET"); }},
      {"watch_mprint=only", [] { EXPECT_TRUE(cfg::watch_mprint.isEmpty()); }},
      {"all_profiles=a,,b ",
       [] {
         // The preset "old" is gone, so the line replaces the set and does not add to it. The
         // empty entry between the two commas is kept here.
         EXPECT_EQ(cfg::all_profiles, (QSet<QString>{"a", "", "b"}));
       },
       [] { cfg::all_profiles = {"old"}; }},
      {"protected_view_mandant_list= M1 ,M2",
       [] {
         EXPECT_EQ(cfg::protected_view_mandant_list, (QSet<QString>{"M1", "M2"}));
       }},
      {"skipdefaultcw_modalities =CT,,MR",
       [] {
         // Unlike all_profiles, this keyword drops empty entries. The next row shows that without
         // "=" the line empties the set, whatever names follow.
         EXPECT_EQ(cfg::skipdefaultcw_modalities, (QSet<QString>{"CT", "MR"}));
       }},
      {"skipdefaultcw_modalities CT,MR",
       [] { EXPECT_TRUE(cfg::skipdefaultcw_modalities.isEmpty()); },
       [] { cfg::skipdefaultcw_modalities = {"old"}; }},
  });
}

TEST(KeywordLines, ServersAndNetwork) {
  // Null and empty are different results: a bare "servername" leaves an empty text that is not
  // null, while "server=" is not taken and leaves the name null. A netz_name that is already set
  // is kept.
  runCases({
      {"servername=a.local, b.local",
       [] { EXPECT_TRUE(servername == "a.local" && second_servername == " b.local"); }},
      {"servername", [] { EXPECT_TRUE(!servername.isNull() && servername.isEmpty()); }},
      {"server=h.local", [] { EXPECT_EQ(servername, "h.local"); }},
      {"server=", [] { EXPECT_TRUE(servername.isNull()); }, [] {}, true},
      {"netz=site", [] { EXPECT_EQ(netz_name, "site"); }},
      {"netz=site", [] { EXPECT_EQ(netz_name, "given"); }, [] { netz_name = "given"; }},
      {"casedb_server=Name, host ,backup",
       [] {
         // All three parts are trimmed. In the next row a value without commas sets no name.
         EXPECT_EQ(cfg::casedb_server_name, "Name");
         EXPECT_EQ(cfg::casedb_server, "host");
         EXPECT_EQ(cfg::casedb_server_backup, "backup");
       }},
      {"casedb_server=only", [] { EXPECT_TRUE(cfg::casedb_server_name.isEmpty()); }},
      {"network_list: a, b ,w1  w2\nnetwork_list:a,b,w1 w2",
       [] {
         // The two lines differ only in their blanks. Once the parts are trimmed they are the same
         // entry, so the second is dropped.
         ASSERT_EQ(network_list.size(), 1);
         EXPECT_EQ(network_list[0].first, "a");
         EXPECT_EQ(network_list[0].second, "b");
         EXPECT_EQ(network_list[0].words, (QStringList{"w1", "w2"}));
       }},
      {"network_list: a,b\nnetwork_list: CLEAR", [] { EXPECT_TRUE(network_list.isEmpty()); }},
      {"network_list: only\nnetwork_list: ,b", [] { EXPECT_TRUE(network_list.isEmpty()); }},
      {"client_uid: 42", [] { EXPECT_EQ(cfg::client_uid, "42"); }},
      {"client_uid: 0", [] { EXPECT_EQ(cfg::client_uid, "9004"); }}, // silent when not interactive
      {"client_uid: 0", [] { EXPECT_EQ(cfg::client_uid, "9004"); }, [] {}, false,
       "Invalid client_uid in config file", true},
  });
}

TEST(KeywordLines, ArchivesAndTenants) {
  // Archives come in file order with the CD archive behind them, so the size is always one more
  // than the lines suggest. Lines such as mandant or cdbrenner belong to an archive and have to
  // follow its archiv line.
  runCases({
      {"archiv: Eins,127.0.0.1",
       [] {
         ASSERT_EQ(archivList.archives.size(), 2); // and the CD archive
         const ARCHIV *a = archivList.archives[0];
         EXPECT_EQ(a->menu_name, "Eins");
         // An archiv line without a third column gives protocol -1; in the rows below https gives
         // 1 and http gives 0, while an unknown word gives -1 and raises a box.
         EXPECT_EQ(a->protocol, -1);
         EXPECT_EQ(archivList.current, a);
         EXPECT_EQ(servername, "127.0.0.1");
         EXPECT_EQ(cfg::config_server, "127.0.0.1");
       }},
      {"archiv: Eins,127.0.0.1,https\narchiv: Zwei,127.0.0.2,http",
       [] {
         ASSERT_EQ(archivList.archives.size(), 3);
         EXPECT_EQ(archivList.archives[0]->protocol, 1);
         EXPECT_EQ(archivList.archives[1]->protocol, 0);
         EXPECT_EQ(archivList.current, archivList.archives[0]);
         EXPECT_TRUE(cfg::config_server.isEmpty()); // only a file-server first archive sets it
       }},
      {"archiv: Drei,127.0.0.3,ftp", [] { EXPECT_EQ(archivList.archives[0]->protocol, -1); }, [] {},
       false, "Unknown archive type in config file"},
      {"archiv: Eigen,127.0.0.1",
       [] {
         // With server_override set, one more archive is put in front and becomes the current one:
         // the override, the archive of the file and the CD archive make three.
         ASSERT_EQ(archivList.archives.size(), 3);
         EXPECT_EQ(archivList.archives[0]->dns_name, "127.0.0.9");
         EXPECT_EQ(archivList.current, archivList.archives[0]);
         EXPECT_EQ(archivList.archives[1]->menu_name, "Eigen");
       },
       [] { server_override = "127.0.0.9"; }},
      {"archiv: A,127.0.0.1\nmandant: Haus, c1\\c2\ndefault_mandant: Haus\n"
       "backup_dns_name: b.local\ncgidbsrv_path /cgi-bin/db\nhighspeed_fssrv_proxy: 10.0.0.1\n"
       "highspeed_patientsearch_address: no.address\nhouseid_local:5,6\nhouseid_active: 7\n"
       "cdbrenner: B1,h1,/j1\ncdbrenner: B2,h2\n",
       [] {
         const ARCHIV *a = archivList.archives[0];
         ASSERT_EQ(a->mandanten.size(), 1);
         EXPECT_EQ(a->mandanten[0].name, "Haus");
         EXPECT_TRUE(a->mandanten[0].enabled);
         // The doubled backslash is a single one in the file, where it separates the two codes.
         EXPECT_EQ(a->mandanten[0].codes, (QSet<QByteArray>{"c1", "c2"}));
         EXPECT_EQ(a->default_mandant, "Haus");
         EXPECT_EQ(a->backup_dns_name, "b.local");
         // The value starts right behind the keyword, so the blank stays in the path.
         EXPECT_EQ(a->cgidbsrv_path, " /cgi-bin/db");
         EXPECT_EQ(a->highspeed_fssrv_proxy, QHostAddress("10.0.0.1"));
         // "no.address" is not an IP address, so the QHostAddress stays null.
         EXPECT_TRUE(a->highspeed_patientsearch_address.isNull());
         EXPECT_EQ(a->houseid_local, 5);
         EXPECT_EQ(a->houseid_active, 7);
         // The second cdbrenner line has no third column and is dropped. The cdbrennserver line
         // "U" further down is left out in the same way.
         ASSERT_EQ(a->cd_burners.size(), 1);
         EXPECT_EQ(a->cd_burners[0].job_dir, "/j1");
       }},
      {"archiv: A,127.0.0.1\ncdbrenner: B1,h1,/j1\ncdbrenner: clear",
       [] { EXPECT_TRUE(archivList.archives[0]->cd_burners.isEmpty()); }},
      {"cdbrennserver: S,h,/j\ncdbrennserver: T,h2,/j2\ncdbrennserver: U",
       [] { EXPECT_EQ(cdBurners.size(), 2); }},
      {"cdbrennserver: S,h,/j\ncdbrennserver: clear", [] { EXPECT_TRUE(cdBurners.isEmpty()); }},
  });
}

TEST(KeywordLines, Receivers) {
  // Rows with an empty check are about the message alone. The valid ports end at 65535, so 0 and
  // 65536 are both refused. "::1" passes as an address, which is why its two rows fail on the
  // empty AE title and on the missing columns instead.
  runCases({
      {"dicom_receiver: PACS,127.0.0.1,104,AE,OWN",
       [] {
         ASSERT_EQ(dicom_receiver.size(), 1);
         EXPECT_EQ(dicom_receiver[0].port, 104);
         EXPECT_EQ(dicom_receiver[0].ae_title, "AE");
         EXPECT_EQ(dicom_receiver[0].own_ae_title, "OWN");
       }},
      {"dicom_receiver: PACS,127.0.0.1,104,AE,OWN\ndicom_receiver: clear",
       [] { EXPECT_TRUE(dicom_receiver.isEmpty()); }},
      {"dicom_receiver: P,127.0.0.1,0,AE,OWN", [] { EXPECT_TRUE(dicom_receiver.isEmpty()); }, [] {},
       false, "0\nist kein gueltiger Dicom Receiver Port"},
      {"dicom_receiver: P,127.0.0.1,65536,AE,OWN", [] {}, [] {}, false,
       "65536\nist kein gueltiger Dicom Receiver Port"},
      {"dicom_receiver: P,pacs.local,104,AE,OWN", [] {}, [] {}, false,
       "pacs.local ist keine gueltige Dicom Receiver IP"},
      {"dicom_receiver: P,::1,104,,OWN", [] {}, [] {}, false,
       "dicom_receiver: P,::1,104,,OWN\nist kein gueltiger Dicom Receiver\nLeere AET"},
      {"dicom_receiver: P,::1", [] {}, [] {}, false,
       "dicom_receiver: P,::1\nist kein gueltiger Dicom Receiver\nZu wenige Spalten"},
      {"dicom_local_archiv_external_objects: L,127.0.0.1,11112,unused,OWN",
       [] {
         ASSERT_EQ(dicom_local_archiv_external_objects.size(), 1);
         // The fourth column of the line, "unused", is ignored in favour of this fixed title.
         EXPECT_EQ(dicom_local_archiv_external_objects[0].ae_title, "TCDIMPORT");
         EXPECT_EQ(dicom_local_archiv_external_objects[0].port, 11112);
       }},
      {"dicom_local_archiv_external_objects: L,h",
       [] { EXPECT_TRUE(dicom_local_archiv_external_objects.isEmpty()); }},
      {"dicom_internet: 127.0.0.1,443,AE,OWN",
       [] {
         // A dicom_internet line has no name column, so the name is fixed and the host comes
         // first. When the line is refused the name stays empty, as the next row checks.
         EXPECT_EQ(dicom_internet.name, "Internet");
         EXPECT_EQ(dicom_internet.host, "127.0.0.1");
         EXPECT_EQ(dicom_internet.port, 443);
       }},
      {"dicom_internet: ,104,AE,OWN", [] { EXPECT_TRUE(dicom_internet.name.isEmpty()); }, [] {},
       false, "dicom_internet: ,104,AE,OWN\n\nIp ist leer"},
      {"dicom_internet: h,104", [] {}, [] {}, false,
       "dicom_internet: h,104\ndicom_internet: h,104\nist kein gueltiger Dicom Receiver\nZu wenige "
       "Spalten"},
  });
}

struct FatalCase {
  const char *file;
  // A regular expression that is searched for in what the child writes to stderr, so brackets and
  // backslashes have to be escaped.
  const char *message;
};

TEST(KeywordLinesDeath, LinesThatEndTheProgram) {
  // Has to come before the first EXPECT_DEATH so that it applies to the whole loop.
  kit::useThreadsafeDeathTests();
  // The row with %s%s%n shows that text from the file is printed as it is and not used as a
  // format. In the last row four backslashes in the source are two in the expression and match one
  // in the message, so the escape byte appears as the four characters \x1b.
  const FatalCase cases[] = {
      {"archiv: nur", "Not enough arguemnts for archive"},
      {"backup_dns_name: b", "backup dns name ohne Archiv in Configfile"},
      {"mandant: M,c", "Mandant ohne Archiv in Configfile"},
      {"archiv: A,127.0.0.1\nmandant: M,c,d", "Mandant ohne DatenbankID in Configfile: M,c,d"},
      {"houseid_local:1", "HouseId ohne Archiv in Configfile"},
      {"houseid_active:1", "HouseId ohne Archiv in Configfile"},
      {"archiv: A,127.0.0.1\nhouseid_local:x", "HouseId mit ungültigem Parameter in Configfile: x"},
      {"archiv: A,127.0.0.1\nhouseid_active:", "HouseId mit ungültigem Parameter in Configfile: "},
      {"highspeed_fssrv_proxy: 1.2.3.4", "highspeed_fssrv_proxy ohne Archiv in Configfile"},
      {"highspeed_patientsearch_address: 1.2.3.4",
       "highspeed_patientsearch_address ohne Archiv in Configfile"},
      {"default_mandant: M", "default mandant ohne Archiv in Configfile"},
      {"cdbrenner: a,b,c", "cdbrenner ohne Archiv in Configfile"},
      {"cgidbsrv_path=/x", "cgidbsrv_path ohne Archiv in Configfile"},
      {"archiv: A,127.0.0.1\nmandant: %s%s%n", "Mandant ohne DatenbankID in Configfile: %s%s%n"},
      // The file's control bytes reach the message escaped.
      {"archiv: A,127.0.0.1\nmandant: M,c,\x1b[2J\x01",
       "Mandant ohne DatenbankID in Configfile: M,c,\\\\x1b\\[2J\\\\x01\n"},
  };
  for (const FatalCase &c : cases) {
    SCOPED_TRACE(c.file);
    // Passes only if the child ends with an error and its output matches. The reading happens in
    // the child, so this process keeps its globals and needs no reset between rows.
    EXPECT_DEATH(readText(c.file), c.message);
  }
}

} // namespace

QByteArray networkListLine(int i) {
  return "network_list: net" + QByteArray::number(i) + ",10.0." + QByteArray::number(i % 250) +
         ".0, w" + QByteArray::number(i % 7) + "\n";
}

// Duplicates are found by key, not by a scan of the list: the count of
// string comparisons tells, whatever the machine's speed.
TEST(KeywordLines, NetworkListDropsDuplicatesWithoutAScan) {
  kit::resetProcessState();
  const int n = kMaxNetworkListEntries;
  QByteArray text;
  // Each step adds a new entry and one seen before: i = 5 writes net5 and then net2. That makes n
  // new lines and n duplicates.
  for (int i = 0; i < n; ++i)
    text += networkListLine(i) + networkListLine(i / 2); // an earlier entry once more
  // Now there are 4 * n lines of which 3 * n are duplicates, so one comparison for each stays
  // under the limit of 4 * n.
  text += text;                                          // all again, the list full
  // Cleared right before the reading, so that comparisons made by the reset do not count.
  g_stringEquals = 0;
  readText(text);
  // About one comparison per duplicate; a scan compares each line with half
  // the list and more, n * n / 2 times in all.
  EXPECT_LT(g_stringEquals, 4 * n);
  ASSERT_EQ(network_list.size(), n);
  // The first and last names show that entries stay in the order in which they were first read.
  EXPECT_EQ(network_list[0].first, "net0");
  EXPECT_EQ(network_list[n - 1].first, "net" + QString::number(n - 1));

  // Entries that differ only in their words or in where first ends stay apart.
  readText("network_list: clear\nnetwork_list: a,b\nnetwork_list: a,b,w\nnetwork_list: a,b, w "
           "\nnetwork_list: ab,c\nnetwork_list: a,bc\nnetwork_list: a,bc\n");
  // Six lines give four entries: the second "a,b" with word w and the second "a,bc" are dropped.
  // "ab,c" and "a,bc" would become one if the lookup key merely ran the parts together.
  ASSERT_EQ(network_list.size(), 4);
  EXPECT_EQ(network_list[0].words, QStringList());
  EXPECT_EQ(network_list[1].words, QStringList{"w"});
  EXPECT_EQ(network_list[3].first, "a");
  EXPECT_EQ(network_list[3].second, "bc");

  // After CLEAR, and after the list was emptied from outside, the same entry
  // is taken again.
  readText("network_list: CLEAR\nnetwork_list: net0,10.0.0.0, w0\n");
  EXPECT_EQ(network_list.size(), 1);
  // Empties the list without a "clear" line, so whatever the reader remembers for finding
  // duplicates must not outlive the entries themselves.
  network_list.clear();
  readText("network_list: net0,10.0.0.0, w0\n");
  EXPECT_EQ(network_list.size(), 1);
  kit::resetProcessState();
}

// A file cannot make the list grow without bound: past it lines are ignored
// until a "clear" line makes room again.
TEST(KeywordLines, NetworkListStopsAtItsBound) {
  kit::resetProcessState();
  const int n = kMaxNetworkListEntries;
  QByteArray text;
  // 500 lines more than fit, each a new entry, so that the bound and not the duplicate check has
  // to stop them.
  for (int i = 0; i < n + 500; ++i)
    text += networkListLine(i);
  readText(text);
  ASSERT_EQ(network_list.size(), n);
  // The last entry is the n-th line: entries past the bound are dropped and do not push out older
  // ones.
  EXPECT_EQ(network_list.last().first, "net" + QString::number(n - 1));
  // The list carries over from one file to the next, so a second file cannot add to a full list
  // either.
  readText(networkListLine(n + 1));
  EXPECT_EQ(network_list.size(), n);
  // The entry just refused is now taken as the first one, so a refusal leaves no trace that would
  // make it look like a duplicate.
  readText("network_list: clear\n" + networkListLine(n + 1));
  ASSERT_EQ(network_list.size(), 1);
  EXPECT_EQ(network_list[0].first, "net" + QString::number(n + 1));
  kit::resetProcessState();
}
