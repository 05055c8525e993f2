// The rights server client against our rights peer on loopback, through the
// rights module's permission systems; the reply reader on hostile frames.

#include "config/archiv_list.h"
#include "config/permissions.h"
#include "core/config_record.h"
#include "core/gui/tolvar_core_box.h"
#include "core/system_info.h"
#include "core/utilities.h"
#include "core/version.h"
#include "net/rights_client.h"
#include "tests/kit/child_process.h"
#include "tests/kit/memory_probe.h"
#include "tests/kit/modal_answerer.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <cstring>
#include <gtest/gtest.h>

#include "tests/kit/line_peer.h"

namespace {

// An environment variable of the same name wins over the build directory compiled in, so a build
// tree that was moved can still find its peer.
QString peerBinary() {
  return qEnvironmentVariable("TOLVAR_BUILD_DIR", TOLVAR_BUILD_DIR) + "/tests/peers/rights_peer";
}

// Collects warnings while it lives.
class Warnings {
public:
  Warnings() {
    // qInstallMessageHandler() takes a plain function, so the handler reaches this object only
    // through the static pointer. The pointer is set before the handler goes in. Only one Warnings
    // may live at a time, because the destructor clears the pointer for everyone.
    s_lines = &lines;
    m_previous = qInstallMessageHandler(handler);
  }
  ~Warnings() {
    qInstallMessageHandler(m_previous);
    s_lines = nullptr;
  }
  // Compares whole messages, so the text must match to the last character, including the line feed
  // that the client's warnings end with.
  bool has(const QString &text) const { return lines.contains(text); }
  QStringList lines;

private:
  static void handler(QtMsgType type, const QMessageLogContext &, const QString &msg) {
    // Messages are not passed on to the previous handler. Debug and info output is dropped while
    // an object of this class lives.
    if (type == QtWarningMsg && s_lines)
      s_lines->append(msg);
  }
  static QStringList *s_lines;
  QtMessageHandler m_previous;
};
QStringList *Warnings::s_lines = nullptr;

// Runs one rights peer process and reads its findings from the lines it prints, each a key, a
// blank and a value. What the server saw is therefore known only after the line has arrived, which
// is why the tests wait before they look.
class Peer {
public:
  bool start(const QStringList &args) {
    if (!peer.start(peerBinary(), args))
      return false;
    // The port is known only once the peer has printed its "listening" line, so start() returns no
    // earlier than that.
    if (!waitFor([this] { return !field("listening").isEmpty(); }))
      return false;
    port = field("listening").first().toInt();
    // toInt() gives 0 for text that is no number, so a malformed line counts as a failed start.
    return port > 0;
  }
  bool waitFor(const std::function<bool()> &pred, int ms = 5000) { return peer.waitFor(pred, ms); }
  // The rest of every line that begins with `key` and a blank.
  QStringList field(const QString &key) {
    QStringList got;
    // The blank belongs to the match, so a key that is merely the beginning of a longer key does
    // not hit. For "sent 1000004" the value is "1000004".
    for (const QString &l : peer.lines())
      if (l.startsWith(key + ' '))
        got << l.mid(key.size() + 1);
    return got;
  }
  // The request lines of the first exchange.
  QStringList request() {
    // The result of the wait is ignored on purpose of the return value below: after a timeout the
    // list is empty and the caller's comparison fails.
    waitFor([this] { return !field("request").isEmpty(); });
    const QStringList r = field("request");
    // The peer prints the request as hex, which keeps its line feeds from breaking the one-line
    // report. The decoded bytes are read as Latin-1.
    return r.isEmpty() ? QStringList()
                       : QString::fromLatin1(QByteArray::fromHex(r.first().toLatin1())).split('\n');
  }
  int port = 0;

private:
  kit::LinePeer peer;
};

// Every right byte, in table order.
QList<int> rights() {
  // The table holds pointers to the right bytes. Copying the values gives a snapshot that later
  // changes do not touch, so two states can be compared as lists.
  QList<int> v;
  for (const Permissions::RightInfo &r : Permissions::rightTable())
    v << *r.storage;
  return v;
}

// Each test starts with everything granted and compares with a snapshot of everything denied, so a
// failure that changes nothing cannot pass for a denial.
class RightsClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    install_rights_server_client();
    cfg::ads_server = "127.0.0.1";
    // What "every right denied" means: the state setAllPermissions(false) leaves.
    setAllPermissions(false);
    denied = rights();
    // Start from granted rights, an enabled tenant and a loaded state, so a
    // failure has something to take away.
    ARCHIV *a = archivList.add("Archiv", "127.0.0.1", -1);
    a->addMandant("M1", "m1");
    a->addMandant("M2", "m2");
    setAllPermissions(true);
    permission_mandanten = QStringList{"old"};
    rights_loaded = 1;
  }
  void startPeer(const QStringList &args) {
    ASSERT_TRUE(peer.start(QStringList{"--listen", "127.0.0.1"} + args))
        << peerBinary().toStdString();
    // The port is picked up after the peer has reported it, so startPeer() has to run before the
    // client is asked.
    rights_server_port = peer.port;
  }
  // Denial has to show in four places: the right bytes, the list of permitted tenants, the loaded
  // flag and the tenants enabled in the archive itself.
  void expectAllDenied() {
    EXPECT_EQ(rights(), denied);
    EXPECT_TRUE(permission_mandanten.isEmpty());
    EXPECT_EQ(rights_loaded, 0);
    EXPECT_TRUE(archivList.archives.first()->enabledMandantCodes().isEmpty());
  }

  QList<int> denied;
  Peer peer;
};

TEST_F(RightsClientTest, ReplyIsAppliedThroughThePermissionSystem) {
  startPeer({"--reply", "db_fenster\nmpr\nmandant=M2\n"});
  rechte_system = 10;
  kit::ModalAnswerer answer;
  EXPECT_TRUE(initPermissions());
  EXPECT_EQ(Permissions::db_fenster, 1);
  EXPECT_EQ(Permissions::mpr, 1);
  EXPECT_EQ(Permissions::vrt, 0); // granted before, not in the reply
  EXPECT_EQ(rights_loaded, 1);
  EXPECT_EQ(permission_mandanten, QStringList{"M2"});
  // The reply names the tenant "M2", and the archive answers with the code "m2" that SetUp() gave
  // it. M1 was not in the reply and stays out.
  EXPECT_EQ(archivList.archives.first()->enabledMandantCodes(), QStringList{"m2"});
  EXPECT_EQ(ads_login_state, 0); // the login-user query leaves it

  // The request as the server sees it: the lines in order, after the head.
  const QStringList lines = peer.request();
  const QString head = peer.field("head").value(0);
  // Exactly four digits hold here because the compressed request is shorter than 10000 bytes.
  // Longer bodies get more digits.
  EXPECT_TRUE(QRegularExpression("^42;\\d{4};$").match(head).hasMatch()) << head.toStdString();
  EXPECT_EQ(
      lines,
      (QStringList{"resolvegroups:via_sid_user_in_ldap", "name:" + login_name(),
                   "domain:", "os:" + os_name(), "hostname:" + QHostInfo::localHostName(),
                   "application:Viewer64", QString("version:") + loader_version,
                   "svndate:" + QString(build_date).simplified(), "graphics:", "engine:opengl"}));
}

TEST_F(RightsClientTest, RequestLinesOfEachMode) {
  cfg::graphic_engine = 0; // anything but 2 is "gl"
  gpu_infos = {GpuInfo(), GpuInfo()};
  gpu_infos[0].vendor_name = "NVIDIA";
  gpu_infos[1].vendor_name = "AMD";
  const QStringList common{"os:" + os_name(),
                           "hostname:" + QHostInfo::localHostName(),
                           "application:Viewer64",
                           QString("version:") + loader_version,
                           "svndate:" + QString(build_date).simplified(),
                           "graphics:NVIDIA;AMD",
                           "engine:gl"};
  // The second group holds a u umlaut, two bytes in UTF-8. The request is decoded as Latin-1
  // below, so it matches only if the client sends that letter as the single byte 0xFC.
  const QStringList groups{"g1", "Gr\xc3\xbcn"};
  const struct {
    AdsQueryMode mode;
    // The expected request is head, common lines, tail. Only the tail of a group list query is
    // filled.
    QStringList head, tail;
  } cases[] = {
      {AdsQueryMode::GroupList, {"name:anna", "domain:dom"}, groups},
      {AdsQueryMode::SidUser,
       {"resolvegroups:via_sid_user_in_ldap", "name:anna", "domain:dom"},
       {}},
      {AdsQueryMode::SapUser, {"resolvegroups:via_sap_user_in_ldap", "name:anna"}, {}},
      {AdsQueryMode::RmsUser, {"resolvegroups:via_rms_user_in_ldap", "name:anna"}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(int(c.mode));
    // Domain and groups are passed in every mode, so the table also shows what a mode leaves out:
    // the SAP and RMS queries send no domain, and only GroupList sends the groups.
    const QByteArray text = rights_request_text("anna", "dom", groups, c.mode);
    // A final line feed would add an empty last line after the split.
    EXPECT_FALSE(text.endsWith('\n'));
    EXPECT_EQ(QString::fromLatin1(text).split('\n'), c.head + common + c.tail);
  }
  // The list is global, and the first test of this fixture expects an empty "graphics:" line.
  gpu_infos.clear();
}

// The build date goes out as "2017-05-15 15:44:31", whatever form the
// compiler's date has.
TEST(RightsBuildDate, CompilerDateBecomesYearMonthDayAndTime) {
  struct Case {
    const char *date, *time, *want;
  } cases[] = {
      {"May 15 2017", "15:44:31", "2017-05-15 15:44:31"},
      {"Jan  1 2020", "00:00:00", "2020-01-01 00:00:00"}, // the day comes blank-padded
      {"Feb 29 2024", "23:59:59", "2024-02-29 23:59:59"},
      {"Mar  9 2021", "01:02:03", "2021-03-09 01:02:03"},
      {"Apr 30 2021", "12:00:00", "2021-04-30 12:00:00"},
      {"Jun 10 2021", "12:00:00", "2021-06-10 12:00:00"},
      {"Jul 10 2021", "12:00:00", "2021-07-10 12:00:00"},
      {"Aug 10 2021", "12:00:00", "2021-08-10 12:00:00"},
      {"Sep 10 2021", "12:00:00", "2021-09-10 12:00:00"},
      {"Oct 10 2021", "12:00:00", "2021-10-10 12:00:00"},
      {"Nov 10 2021", "12:00:00", "2021-11-10 12:00:00"},
      {"Dec 16 2026", "12:55:49", "2026-12-16 12:55:49"},
      {"Foo 16 2026", "12:55:49", ""}, // no month: nothing rather than a wrong date
      {"Dec-16-2026", "12:55:49", ""},
  };
  for (const Case &c : cases)
    EXPECT_STREQ(iso_build_date(c.date, c.time).text, c.want) << c.date;
  // The table covers the conversion; this covers the constant made from the date of the actual
  // build, whose value cannot be written down here.
  EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")
                  .match(QString::fromLatin1(build_date))
                  .hasMatch())
      << build_date;
  // The line feeds on both sides make sure that the date fills its line completely.
  EXPECT_TRUE(rights_request_text("anna", "dom", {}, AdsQueryMode::GroupList)
                  .contains("\nsvndate:" + QByteArray(build_date) + "\n"));
}

TEST_F(RightsClientTest, HeadCarriesTheBodyLengthWithAtLeastFourDigits) {
  // Random bytes hardly compress, so 20000 of them stay above 10000 and force a fifth digit. The
  // fixed seed gives the same bytes in every run.
  QByteArray noise(20000, '\0');
  QRandomGenerator gen(7);
  for (char &c : noise)
    c = char(gen.bounded(256));
  for (const QByteArray &text : {QByteArray("x"), QByteArray(5000, 'a'), noise}) {
    const QByteArray frame = rights_request_frame(text);
    // The length counts the whole qCompress() result, including the four bytes of uncompressed
    // size that Qt puts in front of the zlib stream.
    const QByteArray body = qCompress(text);
    char expected[32];
    // The precision sets a minimum number of digits and cuts nothing off. The text "x" compresses
    // to 4 + 9 = 13 bytes, so its head is "42;0013;".
    std::snprintf(expected, sizeof expected, "42;%.4d;", int(body.size()));
    EXPECT_EQ(frame, QByteArray(expected) + body);
    // The head is 8 characters long with four digits and 9 with five, so the body's start is taken
    // from the head that was built.
    EXPECT_EQ(qUncompress(frame.mid(int(std::strlen(expected)))), text);
  }
  EXPECT_TRUE(rights_request_frame("x").startsWith("42;00"));
  EXPECT_GT(qCompress(noise).size(), 10000); // a five-digit length
  EXPECT_TRUE(QRegularExpression("^42;\\d{5};").match(rights_request_frame(noise)).hasMatch());
}

// Every way a reply can go wrong leaves every right denied.
TEST_F(RightsClientTest, FailedRepliesLeaveEverythingDenied) {
  // Shortened from the default of 10000, which the silent peer would otherwise use up in full.
  rights_reply_timeout = 400;
  const QString tooLong = "Invalid return length %1 from ADS 127.0.0.1\n";
  const struct {
    QStringList peer;
    QString warning; // empty: none of ours
  } cases[] = {
      {{"--claim", "1000001", "--reply", "db_fenster"}, tooLong.arg(1000001)},
      {{"--claim", "4294967295", "--reply", "db_fenster"}, tooLong.arg(4294967295u)},
      {{"--cut", "0"}, "ADS Timeout from 127.0.0.1\n"}, // closed without a byte
      {{"--cut", "3"}, "Can't read 4 Byte length from 127.0.0.1\n"},
      {{"--claim", "100", "--body-hex", QByteArray(50, 'a').toHex()},
       "Can't read 100 Byte from ADS 127.0.0.1\n"},
      {{"--silent"}, "ADS Timeout from 127.0.0.1\n"},
      {{"--body-hex", "00000010deadbeefdeadbeefdeadbeef"}, ""}, // not zlib
      {{"--body-hex", "01000001" + qCompress("db_fenster").mid(4).toHex()},
       ""}, // 16 MB + 1 announced
      {{"--body-hex", "00000010" + qCompress(QByteArray(17 << 20, 'x')).mid(4).toHex()},
       ""}, // a small announced length, 17 MiB inflated
      {{"--reply", ""}, ""},
      {{"--reply", "mp"}, ""}, // two bytes are too few
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.peer.join(' ').left(60).toStdString());
    Peer p;
    ASSERT_TRUE(p.start(QStringList{"--listen", "127.0.0.1"} + c.peer));
    rights_server_port = p.port;
    // The previous case has taken everything away, so the granted state is built again. Without it
    // only the first case would prove a denial.
    setAllPermissions(true);
    permission_mandanten = QStringList{"old"};
    rights_loaded = 1;
    // Set to 0 so that the 1 expected below must come from this case.
    ads_login_state = 0;
    rechte_system = 9;
    sap_user = "bert";

    Warnings w;
    kit::ModalAnswerer answer; // no box
    // initPermissions() returns true although every right ends up denied, so its result says
    // nothing about whether the server granted any.
    EXPECT_TRUE(initPermissions());
    EXPECT_TRUE(p.waitFor([&] { return !p.field("request").isEmpty(); })); // it did ask
    if (!c.warning.isEmpty()) {
      EXPECT_TRUE(w.has(c.warning)) << w.lines.join('|').toStdString();
    }
    // Where no warning of the client is expected, no message may mention ADS. Other messages, such
    // as one from decompression, are let through.
    for (const QString &l : w.lines)
      EXPECT_FALSE(l.contains("ADS") && c.warning.isEmpty()) << l.toStdString();
    expectAllDenied();
    EXPECT_EQ(ads_login_state, 1);
    EXPECT_TRUE(answer.seen().isEmpty());
  }
}

// Splitting a reply costs what its lines hold, not what its line feeds
// announce: 16 MiB of line feeds compress to about 16 KB.
TEST_F(RightsClientTest, ReplyOfLineFeedsCostsLittleOnceSplit) {
  kit::useThreadsafeDeathTests();
  const struct {
    const char *what;
    QByteArray text;
  } cases[] = {{"line feeds", QByteArray(int(kMaxRightsText), '\n')},
               {"one-byte lines", QByteArray("a\n").repeated(int(kMaxRightsText / 2))}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const QByteArray body = qCompress(c.text);
    // Far below the limit of a million bytes, so the reply is not turned away for its length and
    // really gets split.
    ASSERT_LT(body.size(), 100000);
    // The statement runs in a child process, so its memory use is measured apart from the other
    // tests. With one 8-byte entry for each of 16777216 line feeds the list alone would take 128
    // MiB, more than the 96 MiB allowed.
    EXPECT_EXIT(
        kit::exitWithinBudget(96 << 20,
                              [&] {
                                // The peer is started inside the child, since the client that asks
                                // it runs there too. Exit code 3 means that the peer did not
                                // start, 4 that the client reported failure.
                                Peer p;
                                if (!p.start({"--listen", "127.0.0.1", "--body-hex", body.toHex()}))
                                  std::_Exit(3);
                                rights_server_port = p.port;
                                // A reply of line feeds alone names no right but is still a valid
                                // reply, so fromUser() has to return true.
                                if (!ads_rights_client()->fromUser("anna"))
                                  std::_Exit(4);
                              }),
        testing::ExitedWithCode(0), "");
  }
}

TEST(RightsReplyLines, EmptyLinesAreDroppedAndTheCountIsBounded) {
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int leftOut = -1;
  EXPECT_EQ(rights_reply_lines("db_fenster\n\n\nmpr\n", &leftOut),
            (QList<QByteArray>{"db_fenster", "mpr"}));
  EXPECT_EQ(leftOut, 0);
  EXPECT_EQ(rights_reply_lines("\n\n"), QList<QByteArray>());
  EXPECT_EQ(rights_reply_lines("mpr"), QList<QByteArray>{"mpr"});

  // Five lines more than the bound: the first kMaxRightsLines are kept and the rest is only
  // counted.
  const QList<QByteArray> kept =
      rights_reply_lines(QByteArray("a\n").repeated(kMaxRightsLines + 5), &leftOut);
  EXPECT_EQ(kept.size(), kMaxRightsLines);
  EXPECT_EQ(leftOut, 5);
  // Exactly at the bound nothing is left out. The line feed at the end does not count as one more
  // line.
  EXPECT_EQ(rights_reply_lines(QByteArray("a\n").repeated(kMaxRightsLines), &leftOut).size(),
            kMaxRightsLines);
  EXPECT_EQ(leftOut, 0);
}

// The largest body is taken, one byte more is refused before it is read.
TEST_F(RightsClientTest, BodyOfAMillionBytesIsTheLimit) {
  {
    Peer p;
    ASSERT_TRUE(p.start({"--stored-size", "1000000", "--reply", "db_fenster"}));
    rights_server_port = p.port;
    EXPECT_TRUE(ads_rights_client()->fromUser("anna"));
    EXPECT_EQ(Permissions::db_fenster, 1);
    // The state tells how fromUser() ended: 2 after success, 1 after the refusal in the second
    // half of this test.
    EXPECT_EQ(ads_login_state, 2);
    EXPECT_EQ(UserIdentity::user(), "anna");
    // The 1000000 bytes of the body plus the 4 bytes of length in front of it.
    EXPECT_TRUE(p.waitFor([&] { return p.field("sent") == QStringList{"1000004"}; }));
  }
  Peer p;
  ASSERT_TRUE(p.start({"--stored-size", "1000001", "--reply", "db_fenster"}));
  rights_server_port = p.port;
  Warnings w;
  EXPECT_FALSE(ads_rights_client()->fromUser("anna"));
  EXPECT_TRUE(w.has("Invalid return length 1000001 from ADS 127.0.0.1\n"));
  EXPECT_EQ(ads_login_state, 1);
  expectAllDenied();
}

// A reply that arrives in small pieces is read to its end.
TEST_F(RightsClientTest, ReplyInPiecesIsCollected) {
  // The first piece of 3 bytes is shorter than the 4-byte length, so the length itself arrives in
  // two parts. The last line has no line feed and must count all the same.
  startPeer({"--reply", "db_fenster\nmandant=M1", "--chunk", "3", "--gap", "20"});
  EXPECT_TRUE(ads_rights_client()->fromRemoteSystemUser());
  EXPECT_EQ(Permissions::db_fenster, 1);
  EXPECT_EQ(permission_mandanten, QStringList{"M1"});
  EXPECT_EQ(ads_login_state, 2);
  EXPECT_EQ(UserIdentity::user(), "RemoteSystemUser");
  EXPECT_EQ(peer.request().value(0), "resolvegroups:via_rms_user_in_ldap");
}

TEST_F(RightsClientTest, BackupServerIsUsedAndNamedWhenTheMainOneRefuses) {
  startPeer({"--cut", "2"});
  cfg::ads_server = "127.0.0.2"; // nothing listens there on the peer's port
  cfg::backup_ads_server = "127.0.0.1";
  Warnings w;
  kit::ModalAnswerer answer;
  QStringList groups;
  EXPECT_FALSE(ads_rights_client()->fromGroupList(groups));
  EXPECT_TRUE(w.has("Can't read 4 Byte length from 127.0.0.1\n"))
      << w.lines.join('|').toStdString();
  // The box is for the case that no server accepts. Here one did accept and only its reply was
  // broken, which gives a warning and no box.
  EXPECT_TRUE(answer.seen().isEmpty());
  // The empty list was replaced by the local user's groups, sent last.
  EXPECT_EQ(groups, group_names());
  const QStringList lines = peer.request();
  EXPECT_EQ(lines.mid(lines.size() - groups.size()), groups);
  EXPECT_EQ(lines.value(0), "name:" + login_name());
  EXPECT_EQ(ads_login_state, 0);
  expectAllDenied();
}

TEST_F(RightsClientTest, NoServerAcceptsOneBoxNamingTheLastTried) {
  QTcpServer probe; // a port where nothing listens
  probe.listen(QHostAddress::LocalHost);
  // The number has to be read before close(), because a closed server reports port 0.
  rights_server_port = probe.serverPort();
  probe.close();
  // With a backup the message names the backup, the last one tried; without one it names the main
  // server.
  const struct { QString backup, named; } cases[] = {{"127.0.0.3", "127.0.0.3"}, {"", "127.0.0.2"}};
  for (const auto &c : cases) {
    cfg::ads_server = "127.0.0.2";
    cfg::backup_ads_server = c.backup;
    Warnings w;
    kit::ModalAnswerer answer;
    answer.expect("AD autologin failed", QMessageBox::Ok);
    EXPECT_FALSE(ads_rights_client()->fromLoginUser());
    EXPECT_TRUE(answer.allAnswered());
    ASSERT_EQ(answer.seen().size(), 1);
    EXPECT_EQ(answer.seen()[0].title, window_title());
    EXPECT_EQ(answer.seen()[0].icon, QMessageBox::Warning);
    // One warning for the whole attempt, even when two servers have refused.
    EXPECT_EQ(w.lines.filter("Permissions: ADS Connection to").size(), 1);
    EXPECT_TRUE(w.has("Permissions: ADS Connection to " + c.named + " refused\n"));
    expectAllDenied();
  }
}

TEST_F(RightsClientTest, EmptyServerNameAsksNobody) {
  // The peer runs and the backup name is valid, so only the empty main name can be the reason that
  // nobody is asked.
  startPeer({"--reply", "db_fenster"});
  cfg::ads_server.clear();
  cfg::backup_ads_server = "127.0.0.1";
  Warnings w;
  kit::ModalAnswerer answer;
  EXPECT_FALSE(ads_rights_client()->fromLoginUser());
  EXPECT_TRUE(w.lines.isEmpty());
  EXPECT_TRUE(answer.seen().isEmpty());
  expectAllDenied();
  // Here the timeout is the expected result: the peer gets 300 ms in which a request would have
  // shown up.
  EXPECT_FALSE(peer.waitFor([&] { return !peer.field("head").isEmpty(); }, 300));
}

TEST(RightsClientSettings, ResetRestoresTheDefaultsAndRemovesTheClient) {
  // This test has no fixture, so it installs the client itself; otherwise the null pointer at the
  // end would prove nothing about the reset.
  install_rights_server_client();
  rights_server_port = 1;
  rights_reply_timeout = 1;
  rights_send_timeout = 1;
  reset_rights_client_settings();
  EXPECT_EQ(rights_server_port, 5796);
  EXPECT_EQ(rights_reply_timeout, 10000);
  EXPECT_EQ(rights_send_timeout, 5000);
  EXPECT_EQ(rightsServerClient(), nullptr);
}

// ---- the reply reader on its own --------------------------------------------

QByteArray frameOf(const QByteArray &body, qint64 claim = -1) {
  // A negative claim means the true size. Zero cannot serve for that, because a claimed length of
  // 0 is a case of its own.
  const quint32 n = claim >= 0 ? quint32(claim) : quint32(body.size());
  QByteArray f(4, '\0');
  // The length goes out with its lowest byte first: 1000001 is 0xF4241 and becomes 41 42 0F 00.
  // The size inside a qCompress() body has the opposite order.
  for (int i = 0; i < 4; ++i)
    f[i] = char((n >> (8 * i)) & 0xff);
  return f + body;
}

TEST(RightsReplyReader, EverySplitGivesTheSameBody) {
  const QByteArray body = qCompress("db_fenster\nmpr\n");
  const QByteArray frame = frameOf(body) + "trailing";
  // Both ends are included: at 0 the first feed gets nothing, at frame.size() the second one gets
  // what the first left over. Cuts 1 to 3 split the length.
  for (int cut = 0; cut <= frame.size(); ++cut) {
    RightsReplyReader r;
    const int a = r.feed(frame.constData(), cut);
    // Goes on at a and not at cut, because feed() may take fewer bytes than it is offered once the
    // frame is complete.
    const int b = r.feed(frame.constData() + a, frame.size() - a);
    EXPECT_EQ(a + b, body.size() + 4) << cut; // nothing behind the frame is taken
    ASSERT_EQ(r.state(), RightsReplyReader::Complete) << cut;
    EXPECT_EQ(r.body(), body);
  }
}

TEST(RightsReplyReader, LengthIsCheckedBeforeTheBody) {
  const struct {
    qint64 claim;
    RightsReplyReader::State state;
  } cases[] = {{0, RightsReplyReader::Complete},
               {1000000, RightsReplyReader::NeedBody},
               {1000001, RightsReplyReader::TooLong},
               {0xffffffffLL, RightsReplyReader::TooLong}};
  for (const auto &c : cases) {
    RightsReplyReader r;
    // The frame carries three bytes whatever it claims. A claim of 0 is complete without them, and
    // a claim of 1000000 is still waiting after them.
    const QByteArray f = frameOf("abc", c.claim);
    const int used = r.feed(f.constData(), f.size());
    EXPECT_EQ(r.state(), c.state) << c.claim;
    EXPECT_EQ(r.length(), quint32(c.claim));
    if (c.state == RightsReplyReader::TooLong) {
      // Only the length is consumed; the three bytes behind it stay with the caller.
      EXPECT_EQ(used, 4);
      EXPECT_EQ(r.body().capacity(), 0); // nothing allocated
      EXPECT_EQ(r.missing(), 0);
    }
  }
}

TEST(RightsReplyBody, UncompressOnlyWhatIsSound) {
  const QByteArray good = qCompress("db_fenster");
  QByteArray big = good;
  // The first four bytes of a qCompress() result give the uncompressed size, highest byte first,
  // so 01 00 00 01 announces 16777217. The stream behind them is unchanged and would inflate to 10
  // bytes, so the refusal rests on the announced size alone.
  big[0] = 0x01, big[1] = 0x00, big[2] = 0x00, big[3] = 0x01; // 16 MiB + 1 announced
  QByteArray atLimit = good;
  atLimit[0] = 0x01, atLimit[1] = 0x00, atLimit[2] = 0x00, atLimit[3] = 0x00;
  EXPECT_EQ(uncompress_rights_body(good), "db_fenster");
  EXPECT_EQ(uncompress_rights_body(atLimit), "db_fenster"); // the size is only a hint
  EXPECT_TRUE(uncompress_rights_body(big).isEmpty());
  // The bound holds for what inflates, whatever the length announces.
  QByteArray bomb = qCompress(QByteArray(int(kMaxRightsText) + 1, 'x'));
  // Announces 16 bytes in front of a stream that inflates to one byte more than the limit.
  bomb[0] = 0x00, bomb[1] = 0x00, bomb[2] = 0x00, bomb[3] = 0x10;
  EXPECT_TRUE(uncompress_rights_body(bomb).isEmpty());
  // Exactly the limit, to show that the bound includes its last byte.
  QByteArray full = qCompress(QByteArray(int(kMaxRightsText), 'x'));
  EXPECT_EQ(uncompress_rights_body(full).size(), int(kMaxRightsText));
  // A zlib stream ends in a 4-byte checksum. Without its last 3 bytes the text could be inflated
  // in full, but the stream is incomplete and is refused.
  EXPECT_TRUE(uncompress_rights_body(good.left(good.size() - 3)).isEmpty());
  // Only the announced size is left, with no stream behind it.
  EXPECT_TRUE(uncompress_rights_body(good.left(4)).isEmpty());
  EXPECT_TRUE(uncompress_rights_body(QByteArray()).isEmpty());
}

} // namespace
