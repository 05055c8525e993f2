/*
 * Writes small configuration files into temporary directories, runs readConfigFile() on them and
 * checks the global state it leaves: the cfg values, archivList, the permissions and the text of
 * unrecognised lines. A section head decides how the lines below it are treated; lines before the
 * first head are taken as keywords, and lines of ignored sections pass silently. Size limits,
 * tenant rights and the extra CD archive are applied once the lines are through. All this state
 * outlasts a reading, so several readings in one test add up unless kit::resetProcessState() or an
 * assignment comes between them.
 */
#include "config/config_file.h"

#include "config/archiv_list.h"
#include "config/keyword_lines.h"
#include "config/permissions.h"
#include "core/config_record.h"
#include "core/gui/tolvar_core.h"
#include "core/loader_globals.h"
#include "tests/kit/child_process.h"
#include "tests/kit/modal_answerer.h"
#include "tests/kit/process_state.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <string>

namespace {

// A configuration file in a fresh temporary directory.
class CfgDir {
public:
  // A constructor cannot use ASSERT_TRUE, which returns from the function, so a failure is only
  // recorded here.
  CfgDir() { EXPECT_TRUE(dir.isValid()); }
  // Writing the same name again replaces the old content. The file is closed when the function
  // ends, so the content is on disk before the caller reads it through the returned path.
  QByteArray write(const QByteArray &content, const QString &name = "test.cfg") {
    const QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    // Only its owner may write a file that grants rights, whatever the umask.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                     QFileDevice::ReadOther);
    return path.toUtf8();
  }
  void read(const QByteArray &content, bool interactive = false) {
    // The path is kept in a variable because readConfigFile() takes a bare pointer, which has to
    // stay valid during the call.
    const QByteArray path = write(content);
    readConfigFile(interactive, path.constData());
  }
  // Removes the directory and its files when the object goes.
  QTemporaryDir dir;
};

// Runs with the working directory in a temporary directory.
class InDir {
public:
  // The destructor restores the old directory even when a failed ASSERT leaves the test early.
  // Declare it after the CfgDir, so that the process has left the temporary directory before that
  // is deleted.
  explicit InDir(const QString &path) : old(QDir::currentPath()) { QDir::setCurrent(path); }
  ~InDir() { QDir::setCurrent(old); }
  QString old;
};

// The result points into the given line, behind the key and one separator character: for "cores=4"
// that is 5 + 1 = 6. At least one character must follow, so "cores=" does not match.
TEST(ConfigFileHelpers, MatchKeyPrefixNeedsSeparatorAndOneMore) {
  const char *line = "cores=4";
  EXPECT_EQ(matchKeyPrefix(line, "cores"), line + 6);
  // Comparing with a std::string checks the text; with a bare literal it would be the pointers.
  EXPECT_EQ(matchKeyPrefix("cores 4", "cores"), std::string("4"));
  EXPECT_EQ(matchKeyPrefix("cores=", "cores"), nullptr);
  EXPECT_EQ(matchKeyPrefix("cores", "cores"), nullptr);
  EXPECT_EQ(matchKeyPrefix("core=4", "cores"), nullptr);
  EXPECT_EQ(matchKeyPrefix("coresXY", "cores"), std::string("Y")); // any separator
  EXPECT_EQ(matchKeyPrefix(nullptr, "cores"), nullptr);
}

// Empty text yields one empty part, not none. The second case has three commas and so four parts,
// and the tab goes along with the blanks.
TEST(ConfigFileHelpers, SplitKeepsEmptyPartsAndTrims) {
  EXPECT_EQ(splitToStringList("", ','), QStringList{""});
  EXPECT_EQ(splitToStringList(" a ,, b\t,", ','), (QStringList{"a", "", "b", ""}));
  // The byte 0xE4 on its own is not valid UTF-8, so the expected "ä" shows that the text is read
  // as Latin-1.
  EXPECT_EQ(splitToStringList("\xe4:x", ':'), (QStringList{QString::fromUtf8("ä"), "x"}));
}

TEST(ConfigFile, MissingFileOrNullPathChangesNothing) {
  // Zero lies below 32, the least size a reading allows, so a value that is still 0 shows that
  // neither call got as far as the limits.
  cfg::token_size = 0;
  readConfigFile(true, nullptr);
  readConfigFile(false, "/nonexistent/dir/kalmiran.cfg");
  EXPECT_EQ(cfg::token_size, 0); // not even the clamp ran
  EXPECT_TRUE(unrecognisedConfigLines.isEmpty());
  EXPECT_TRUE(archivList.archives.isEmpty());
}

TEST(ConfigFile, LineEndsCommentsAndBlanks) {
  CfgDir d;
  d.read("# comment line\nconfig_server: a\r\n");
  EXPECT_EQ(cfg::config_server, "a");
  // Carriage returns are stripped first and blanks second, once each. Here a blank stands last, so
  // no carriage return is removed at first; then the blank goes and the carriage return stays in
  // the value.
  d.read("config_server: b\r \n");
  EXPECT_EQ(cfg::config_server, "b\r"); // blanks go after the carriage returns
  d.read("config_server: c\t  \r\r\n\n\r\n   \n");
  EXPECT_EQ(cfg::config_server, "c\t"); // tabs stay; empty lines skipped
  // A "#" starts a comment only as the very first character of a line. Within a value it is plain
  // text, and behind a leading blank it makes the line unrecognised.
  d.read("config_server: # not a comment\n");
  EXPECT_EQ(cfg::config_server, "# not a comment");
  d.read("config_server: last line without line feed");
  EXPECT_EQ(cfg::config_server, "last line without line feed");
  EXPECT_TRUE(unrecognisedConfigLines.isEmpty());
  d.read(" # indented\n");
  EXPECT_EQ(unrecognisedConfigLines, " # indented\n");
}

// One piece holds kConfigLineBuffer - 1 characters. The first piece sets the value, shortened by
// the length of the key, and the rest is treated as a line of its own and reported. The 2500
// characters have to fill more than one piece but no more than two, or the expected rest would not
// be a single line.
TEST(ConfigFile, LongLineIsReadInPieces) {
  CfgDir d;
  const QByteArray head = "config_server: ";
  const QByteArray line = head + QByteArray(2500 - head.size(), 'x');
  d.read(line + "\n");
  EXPECT_EQ(cfg::config_server.size(), kConfigLineBuffer - 1 - head.size());
  EXPECT_EQ(unrecognisedConfigLines, line.mid(kConfigLineBuffer - 1) + "\n");
}

// One section head and what should happen to it and to the keyword line that follows.
struct HeadCase {
  const char *head;
  bool settings; // the following keyword line is taken
  bool reported; // the head itself is an unrecognised line
};

// Letter case, blanks and tabs around the name and text behind the bracket do not matter, but a
// blank inside the name does. Under any other head tried here the keyword line is neither applied
// nor reported.
TEST(ConfigFile, SectionHeads) {
  const HeadCase cases[] = {
      {"[SETTINGS]", true, false},   {"[settings]", true, false},
      {"[ SeTtInGs ]", true, false}, {"[\tSETTINGS\t] trailing", true, false},
      {"[SET TINGS]", false, false}, {"[SETTINGS:x]", false, false},
      {"[UNKNOWN]", false, false},   {"[]", false, false},
      {"[RECEIVER]", false, false},  {"[WORKLIST]", false, false},
      {"[SETTINGS", true, true}, // no "]": reported, state stays before-any-section
  };
  for (const HeadCase &c : cases) {
    SCOPED_TRACE(c.head);
    // Without this a label switch set by an earlier case would still be on and hide a line that
    // was ignored.
    kit::resetProcessState();
    CfgDir d;
    d.read(QByteArray(c.head) + "\nshow_MR_labels\n");
    EXPECT_EQ(cfg::show_MR_labels, c.settings);
    EXPECT_EQ(unrecognisedConfigLines, c.reported ? QByteArray(c.head) + "\n" : QByteArray());
  }
}

// Each line is offered to the key setter first, with blanks around "=" allowed, and to the
// keywords if that refuses it. Only a line refused by both is reported.
TEST(ConfigFile, SettingsLinesGoToTheKeySetterThenToKeywords) {
  CfgDir d;
  d.read("[SETTINGS]\n"
         "show_MR_labels = true\n"
         "lupengroesse=200\n"
         "all_profiles=one,two\n" // refused by the key setter, taken by the keyword
         "unknown_key=1\n"
         "no equals here\n");
  EXPECT_TRUE(cfg::show_MR_labels);
  EXPECT_EQ(cfg::lupengroesse, 200);
  EXPECT_EQ(cfg::all_profiles, (QSet<QString>{"one", "two"}));
  EXPECT_EQ(unrecognisedConfigLines, "unknown_key=1\nno equals here\n");
}

// A version of 1 or more silences unknown keys in the settings. The key must be followed directly
// by "=", so "version =1" has no effect, and neither have zero, negative or unreadable numbers.
TEST(ConfigFile, FileVersionLetsUnknownKeysPassSilently) {
  struct {
    const char *versionLine;
    bool silent;
  } cases[] = {{"version=1", true},   {"version=2", true},   {"version=0", false},
               {"version =1", false}, {"version=-3", false}, {"version=x", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.versionLine);
    kit::resetProcessState();
    CfgDir d;
    // The line "other=1" does not appear in any expected text: unknown keys inside [FILE] pass
    // unreported whatever the version.
    d.read(QByteArray("[FILE]\n") + c.versionLine + "\nother=1\n[SETTINGS]\nunknown_key=1\n");
    EXPECT_EQ(unrecognisedConfigLines, c.silent ? QByteArray() : QByteArray("unknown_key=1\n"));
  }
  // A line without "=" is reported whatever the version.
  kit::resetProcessState();
  CfgDir d;
  d.read("[FILE]\nversion=3\n[SETTINGS]\nno_equals\n");
  EXPECT_EQ(unrecognisedConfigLines, "no_equals\n");
}

TEST(ConfigFile, SectionsReopenAndIgnoredSectionsStaySilent) {
  CfgDir d;
  // The keyword under [other] must be swallowed, and the second [SETTINGS] must work like the
  // first, so that the later value 2 replaces 1.
  d.read("[RECEIVER]\nanything at all\n[SETTINGS]\nlupengroesse=1\n[other]\nshow_MR_labels\n"
         "[SETTINGS]\nlupengroesse=2\n");
  EXPECT_EQ(cfg::lupengroesse, 2);
  EXPECT_FALSE(cfg::show_MR_labels);
  EXPECT_TRUE(unrecognisedConfigLines.isEmpty());
}

TEST(ConfigFile, UnrecognisedLinesByMode) {
  CfgDir d;
  // A reading that is not interactive collects the lines and shows nothing.
  d.read("first bad\nsecond bad\nthird bad\n");
  EXPECT_EQ(unrecognisedConfigLines, "first bad\nsecond bad\nthird bad\n");

  // Interactive without debug messages: dropped silently (an unexpected box
  // would fail the answerer).
  kit::resetProcessState();
  {
    // The block ends this answerer before the next one is created further down.
    kit::ModalAnswerer answer;
    d.read("bad line\n", true);
  }
  EXPECT_TRUE(unrecognisedConfigLines.isEmpty());

  // Interactive with debug messages: one box per line, the path and line as
  // plain text (a path with format characters stays as it is).
  kit::resetProcessState();
  // The file turns the debug messages on itself, in the line ahead of the bad one.
  const QByteArray path = d.write("show_debug_messages\nbad %s line\n", "%s%n%x.cfg");
  kit::ModalAnswerer answer;
  answer.expect("Unbekannte Option in Konfigurationsdatei " + QString::fromUtf8(path) +
                    ":\nbad %s line",
                QMessageBox::Ok);
  readConfigFile(true, path.constData());
  EXPECT_TRUE(answer.allAnswered());
  ASSERT_EQ(answer.seen().size(), 1);
  EXPECT_EQ(answer.seen()[0].textFormat, Qt::PlainText);
  // A line that was shown in a box is not collected as well.
  EXPECT_TRUE(unrecognisedConfigLines.isEmpty());
}

// Unrecognised lines are kept up to 64 KiB over all readings; then one last
// line says how much was left out.
TEST(ConfigFile, UnrecognisedLinesAreBounded) {
  // Each line has 9 characters of text, 6 digits and the line feed. At 64 KiB that makes 4096
  // lines, which fill the bound exactly.
  QByteArray lines; // 16 bytes each with the line feed
  for (int i = 0; i < kMaxUnrecognisedConfigBytes / 16; ++i)
    lines += "bad line " + QByteArray::number(i).rightJustified(6, '0') + "\n";
  ASSERT_EQ(lines.size(), kMaxUnrecognisedConfigBytes);

  kit::resetProcessState();
  CfgDir d;
  d.read(lines);
  EXPECT_EQ(unrecognisedConfigLines, lines); // exactly the bound: all of it

  kit::resetProcessState();
  // The extra line has 15 characters and a line feed, which gives the 16 bytes in the note.
  d.read(lines + "one more line!!\n");
  EXPECT_EQ(unrecognisedConfigLines, lines + "... 16 more bytes of unrecognised lines left out\n");

  // A second reading adds to the count, not to the text.
  d.read(lines);
  // There was no reset, so the whole second reading is left out: 16 + 65536 = 65552 bytes. The
  // note is replaced by one with the new count and not written a second time.
  EXPECT_EQ(unrecognisedConfigLines, lines + "... " +
                                         QByteArray::number(16 + kMaxUnrecognisedConfigBytes) +
                                         " more bytes of unrecognised lines left out\n");
  kit::resetProcessState();
  EXPECT_TRUE(unrecognisedConfigLines.isEmpty());
}

// The section head discards the archives built from keyword lines before it. Indexes may leave
// gaps: naming 0 and 2 creates entry 1 with the defaults of an empty record, and the CD archive is
// added behind them, giving 4.
TEST(ConfigFile, ArchivesSectionReplacesTheArchiveList) {
  CfgDir d;
  d.read("servername=old.example\n"
         "archiv: Legacy,127.0.0.1\n"
         "[ARCHIVES]\n"
         "archiv[0].id=PACS\n"
         "archiv[0].dns_name=127.0.0.2\n"
         "archiv[2].menu_name=Zwei\n");
  ASSERT_EQ(archivList.archives.size(), 4);
  EXPECT_EQ(archivList.archives[0]->id, "PACS");
  EXPECT_EQ(archivList.archives[0]->dns_name, "127.0.0.2");
  EXPECT_TRUE(archivList.archives[1]->id.isEmpty());
  EXPECT_EQ(archivList.archives[1]->protocol, -1);
  EXPECT_EQ(archivList.archives[2]->menu_name, "Zwei");
  EXPECT_EQ(archivList.archives[3]->id, "@DICOMDIR");
  EXPECT_EQ(archivList.archives[3]->menu_name, "Externe CD");
  EXPECT_TRUE(archivList.archives[3]->dns_name.isEmpty());
  // Archives from this section are not selected by the reading, while keyword archives make the
  // first one current, as the next test shows.
  EXPECT_EQ(archivList.current, nullptr);
  EXPECT_TRUE(servername.isNull()); // dropped with the old archives
}

TEST(ConfigFile, KeywordArchivesGetTheCdArchiveOnce) {
  CfgDir d;
  d.read("archiv: Eins,127.0.0.1\narchiv: Zwei,127.0.0.2,https\n");
  ASSERT_EQ(archivList.archives.size(), 3);
  // The CD archive is added behind the archives of the file, so the indexes of those stay as
  // written.
  EXPECT_EQ(archivList.archives[2]->id, "@DICOMDIR");
  EXPECT_EQ(archivList.current, archivList.archives[0]);
  // Without archives nothing is added.
  kit::resetProcessState();
  d.read("show_MR_labels\n");
  EXPECT_TRUE(archivList.archives.isEmpty());
}

// The token size is held within 32 to 512 and the font size within 8 to 100, both ends included.
// The limits also apply to values that were set before and that the file does not mention, and to
// values from the file itself, as the last reading shows with 9999 and 3.
TEST(ConfigFile, SizesAreClampedOnEveryReading) {
  struct {
    int token, font, wantToken, wantFont;
  } cases[] = {
      {0, 7, 32, 8}, {1000, 101, 512, 100}, {32, 8, 32, 8}, {512, 100, 512, 100}, {-5, -5, 32, 8}};
  for (const auto &c : cases) {
    CfgDir d;
    cfg::token_size = c.token;
    cfg::font_size = c.font;
    d.read(""); // an empty file still counts as a reading
    EXPECT_EQ(cfg::token_size, c.wantToken) << c.token;
    EXPECT_EQ(cfg::font_size, c.wantFont) << c.font;
  }
  CfgDir d;
  d.read("tokensize 9999\nfontsize=3\n");
  EXPECT_EQ(cfg::token_size, 512);
  EXPECT_EQ(cfg::font_size, 8);
}

// Both tenants are enabled by the file and then narrowed to the granted ones, but only under
// certain network names and only if the rights have been loaded. An empty grant switches every
// tenant off and does not mean "no restriction".
TEST(ConfigFile, RightsNetworksNarrowTenantsAfterTheLastLine) {
  const QByteArray file = "archiv: A,127.0.0.1\nmandant: Eins,c1\nmandant: Zwei,c2\n";
  struct {
    const char *net;
    bool loaded;
    QStringList granted;
    bool eins, zwei;
  } cases[] = {
      {"dorvik", true, {"Zwei"}, false, true},
      {"varnokprod", true, {}, false, false},
      {"varnokintg", true, {"Eins"}, true, false},
      {"Dorvik", true, {"Zwei"}, true, true}, // exact name only
      {"dorvik", false, {"Zwei"}, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.net);
    kit::resetProcessState();
    // These globals are set after the reset, which could undo them, and before the reading, which
    // uses them.
    netz_name = c.net;
    rights_loaded = c.loaded ? 1 : 0;
    permission_mandanten = c.granted;
    CfgDir d;
    d.read(file);
    ASSERT_FALSE(archivList.archives.isEmpty());
    const ARCHIV *a = archivList.archives[0];
    // Stops here if a tenant is missing, since the next lines index both.
    ASSERT_EQ(a->mandanten.size(), 2);
    EXPECT_EQ(a->mandanten[0].enabled, c.eins);
    EXPECT_EQ(a->mandanten[1].enabled, c.zwei);
  }
}

// Permissions count only when the path passed in is exactly "kalmiran.cfg", relative to the
// working directory. The full path and "./kalmiran.cfg" reach the same file and still grant
// nothing.
TEST(ConfigFile, PermissionsOnlyUnderTheExactName) {
  CfgDir d;
  const QByteArray content = "[PERMISSIONS]\nmpr=1\nrechte_system=7\n";
  const QByteArray full = d.write(content, "kalmiran.cfg");
  InDir in(d.dir.path());
  for (const QByteArray &other : {full, QByteArray("./kalmiran.cfg"), QByteArray("KALMIRAN.CFG")}) {
    SCOPED_TRACE(other.constData());
    setAllPermissions(false);
    rechte_system = 0;
    readConfigFile(false, other.constData());
    EXPECT_EQ(Permissions::mpr, 0);
    EXPECT_EQ(rechte_system, 0);
    EXPECT_TRUE(unrecognisedConfigLines.isEmpty()); // an ignored section is silent
  }
  setAllPermissions(false);
  readConfigFile(false, "kalmiran.cfg");
  EXPECT_EQ(Permissions::mpr, 1);
  EXPECT_EQ(rechte_system, 7);
}

TEST(ConfigFile, PermissionLines) {
  struct {
    const char *line;
    const uint8_t *right;
    int want;
  } rights[] = {
      {"mpr=1", &Permissions::mpr, 1},
      {"mpr = yes ", &Permissions::mpr, 1},
      {"mpr=0", &Permissions::mpr, 0},
      {"mpr=FALSE", &Permissions::mpr, 0},
      {"mpr=", &Permissions::mpr, 0},
      {"MPR=1", &Permissions::mpr, 0}, // keys are case-sensitive
      {"mpr", &Permissions::mpr, 0},
      {"vrt=1", &Permissions::vrt, 1},
      {"tolvar_datacare_menu=1", &Permissions::tolvar_datacare_menu, 1},
      {"visualinspection_edit=1", &Permissions::visualinspection_edit, 1},
      {"ads_login_state=1", &ads_login_state, 1},
      {"dvd_burn=1", &Permissions::dvd_burn, 1},
      {"flags_setzen=1", &Permissions::flags_setzen, 1},
      {"db_kein_abfragelimit=1", &Permissions::db_kein_abfragelimit, 1},
  };
  CfgDir d;
  d.write("", "kalmiran.cfg");
  InDir in(d.dir.path());
  for (const auto &c : rights) {
    SCOPED_TRACE(c.line);
    setAllPermissions(false);
    // This right stands outside Permissions, so it is reset by itself.
    ads_login_state = 0;
    *const_cast<uint8_t *>(c.right) = c.want ? 0 : 1;
    // The right was just set to the opposite of the wanted value, so a line without effect cannot
    // pass by chance. For the two ignored lines that opposite, 1, is what has to remain.
    d.write(QByteArray("[PERMISSIONS]\n") + c.line + "\n", "kalmiran.cfg");
    readConfigFile(false, "kalmiran.cfg");
    if (QByteArray(c.line) == "MPR=1" || QByteArray(c.line) == "mpr")
      EXPECT_EQ(*c.right, 1) << "ignored line changed the right";
    else
      EXPECT_EQ(*c.right, c.want);
  }

  struct {
    const char *value;
    int want;
  } systems[] = {{"7", 7}, {" 11 ", 11}, {"0", 0}, {"abc", 0}, {"", 0}};
  for (const auto &c : systems) {
    // Starting from 5 shows that an unreadable or empty number really sets 0 and does not just
    // leave the old value.
    rechte_system = 5;
    d.write(QByteArray("[PERMISSIONS]\nrechte_system=") + c.value + "\n", "kalmiran.cfg");
    readConfigFile(false, "kalmiran.cfg");
    EXPECT_EQ(rechte_system, c.want) << c.value;
  }

  // Entries from several lines add up, with blanks trimmed. An entry needs exactly one colon, so
  // "nocolon", "x:y:z" and the empty piece are dropped, while "C3:" is kept with an empty name.
  // The later "A1:Neu" replaces "Erster".
  d.write("[PERMISSIONS]\n"
          "mandanten_blacklist= A1 : Erster , B2:Zweiter\n"
          "mandanten_blacklist=nocolon,x:y:z,,C3:\n"
          "mandanten_blacklist=A1:Neu\n",
          "kalmiran.cfg");
  readConfigFile(false, "kalmiran.cfg");
  QMap<QByteArray, QByteArray> want{{"A1", "Neu"}, {"B2", "Zweiter"}, {"C3", ""}};
  EXPECT_EQ(mandanten_blacklist, want);
  // The entries of the previous reading are still there, so "clear" has to empty the map before D4
  // is added.
  d.write("[PERMISSIONS]\nmandanten_blacklist=clear\nmandanten_blacklist=D4:Vier\n",
          "kalmiran.cfg");
  readConfigFile(false, "kalmiran.cfg");
  want = {{"D4", "Vier"}};
  EXPECT_EQ(mandanten_blacklist, want);
}

// 12 and -1 lie just outside the accepted range of 0 to 11. The expected message is matched as a
// regular expression; neither number adds a character with a special meaning.
TEST(ConfigFileDeath, PermissionSystemOutOfRangeEndsTheProgram) {
  kit::useThreadsafeDeathTests();
  CfgDir d;
  InDir in(d.dir.path());
  for (const char *n : {"12", "-1"}) {
    d.write(QByteArray("[PERMISSIONS]\nrechte_system=") + n + "\n", "kalmiran.cfg");
    EXPECT_DEATH(readConfigFile(false, "kalmiran.cfg"),
                 QByteArray(QByteArray("Unknown Permission system ") + n + " !!!").constData());
  }
}

TEST(ConfigFile, HostileFilesAreReadToTheEnd) {
  QByteArray binary;
  // 7919 is odd, so every 256 steps run through all byte values once. The content is the same on
  // each run and includes null bytes and line feeds.
  for (int i = 0; i < 4096; ++i)
    binary += char((i * 7919) & 0xff);
  // The loop only asks that each content is read to its end. The positions in this array matter,
  // because the checks below pick entries 5, 6 and 7. The first entry states its length of 22,
  // since it contains null bytes that would otherwise cut it short.
  const QByteArray hostile[] = {
      QByteArray("\0\0\0\n\0config_server: x\n", 22),
      QByteArray(100000, '['),
      QByteArray(100000, '\r'),
      QByteArray(50000, '\n'),
      binary,
      "[ARCHIVES]\narchiv[2147483647].id=x\narchiv[99999999999].id=y\narchiv[-1].id=z\n"
      "archiv[1000].id=w\narchiv[0].mandant[1000].name=m\n",
      "[CDBURNER]\ncdburn[2147483647].name=x\ncdburn[1000].name=y\n",
      "centerwindow_key_f99999999999999 1 2\nvideorecord_crop=99999999999+1\n"
      "position 99999999999x1+1+1\nmonitor=-99999999999\nsplashtime=1e400\n"
      "splashtime=nan\ncores=99999999999\nfontsize=-99999999999\n",
  };
  for (const QByteArray &content : hostile) {
    kit::resetProcessState();
    CfgDir d;
    d.read(content);
  }
  // The path section ignored every index beyond its bound.
  kit::resetProcessState();
  CfgDir d;
  d.read(hostile[5]);
  // The line for tenant 1000 still creates archive 0, although the tenant itself is refused.
  ASSERT_EQ(archivList.archives.size(), 2); // archive 0 of the tenant line, and the CD archive
  EXPECT_TRUE(archivList.archives[0]->mandanten.isEmpty());
  d.read(hostile[6]);
  EXPECT_TRUE(cdBurners.isEmpty());
  d.read(hostile[7]);
  // A number too small for an int ends at the lowest int instead of wrapping round. The font size
  // from the same content is then raised to its lower limit of 8.
  EXPECT_EQ(cfg::start_on_monitor, INT_MIN);
  EXPECT_EQ(cfg::font_size, 8);
}

} // namespace
