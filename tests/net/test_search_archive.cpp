// Archive discovery against our discovery peer on loopback addresses: the
// "broadcast" goes to 127.0.0.1, where the peer stands for the local network,
// and each answering server has an address of its own (127.0.0.2, ...).
// One test runs the real 255.255.255.255 broadcast inside a network
// namespace that it creates itself.

#include "core/gui/tolvar_core_box.h"
#include "core/settings.h"
#include "net/search_archive.h"
#include "tests/kit/modal_answerer.h"
#include "tests/kit/scratch_home.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QProcess>
#include <QSettings>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include "tests/kit/line_peer.h"

namespace {

QString peerBinary() {
  return qEnvironmentVariable("TOLVAR_BUILD_DIR", TOLVAR_BUILD_DIR) + "/tests/peers/discovery_peer";
}

int freeUdpPort() {
  QUdpSocket s;
  s.bind(QHostAddress(QHostAddress::LocalHost), 0);
  return s.localPort();
}

// The discovery peer and what it saw.
class Peer {
public:
  bool start(int port, const QStringList &args) {
    return peer.start(peerBinary(), QStringList{"--port", QString::number(port)} + args) &&
           waitFor([this] { return peer.lines().contains("ready"); });
  }
  bool waitFor(const std::function<bool()> &pred, int ms = 5000) { return peer.waitFor(pred, ms); }
  // Hex payloads of the datagrams that reached `local`, in order, once at
  // least `atLeast` of them are there (or after 5 s).
  QStringList received(const QString &local, int atLeast = 0) {
    if (atLeast > 0)
      waitFor([&] { return collect(local).size() >= atLeast; });
    return collect(local);
  }

private:
  QStringList collect(const QString &local) {
    QStringList got;
    for (const QString &l : peer.lines()) {
      const QStringList f = l.split(' ');
      if (f.size() == 4 && f[0] == "recv" && f[1] == local)
        got << f[3];
    }
    return got;
  }
  kit::LinePeer peer;
};

class SearchArchiveTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    initSettingsNames();
    port = freeUdpPort();
    // Never the host's broadcast: the local network is the peer on loopback.
    search_archive_broadcast = QHostAddress(QStringLiteral("127.0.0.1"));
    search_archive_port = port;
  }
  void startPeer(const QStringList &servers, const QStringList &extra = {}) {
    QStringList args{"--listen", "127.0.0.1"};
    for (const QString &s : servers)
      args << "--server" << s;
    ASSERT_TRUE(peer.start(port, args + extra)) << peerBinary().toStdString();
  }
  QString stored() { return startupSetting("startup_archive").toString(); }

  kit::ScratchHome home;
  int port = 0;
  Peer peer;
};

const QString kAck = "0500", kSelect = "0501", kRequest = "05";

TEST_F(SearchArchiveTest, OneServerIsTakenStoredAndSelected) {
  startPeer({"127.0.0.2=netz: demo"});
  kit::ModalAnswerer answer;
  answer.expect("Archivserver: 127.0.0.2 demo ueber SearchArchive gefunden", QMessageBox::Ok);

  EXPECT_EQ(SearchArchive(), "127.0.0.2");
  EXPECT_TRUE(answer.allAnswered());
  ASSERT_EQ(answer.seen().size(), 1);
  EXPECT_EQ(answer.seen()[0].title, window_title());
  EXPECT_EQ(answer.seen()[0].icon, QMessageBox::Information);
  EXPECT_EQ(stored(), "127.0.0.2");
  EXPECT_EQ(peer.received("127.0.0.1", 1), QStringList{kRequest});
  EXPECT_EQ(peer.received("127.0.0.2", 2), (QStringList{kAck, kSelect}));
}

// The network name is what follows the first "netz: " of the text, which
// ends at the first NUL and after 999 bytes.
TEST_F(SearchArchiveTest, NetworkNameFromTheAnswerText) {
  const QByteArray longName(1500, 'z');
  const struct {
    QString answer;
    QString box;
  } cases[] = {
      {"hello", "Archivserver: 127.0.0.2  ueber SearchArchive gefunden"},
      {"hex:" + QByteArray("x netz: Z\xc3\xbcrich\0junk", 19).toHex(),
       QString::fromUtf8("Archivserver: 127.0.0.2 Z\xc3\xbcrich ueber SearchArchive gefunden")},
      {"hex:" + (QByteArray("netz: ") + longName).toHex(),
       "Archivserver: 127.0.0.2 " + QString(999 - 6, 'z') + " ueber SearchArchive gefunden"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer.left(40).toStdString());
    removeStartupSetting("startup_archive"); // the last case's choice
    Peer p;
    ASSERT_TRUE(p.start(port, {"--listen", "127.0.0.1", "--server", "127.0.0.2=" + c.answer}));
    kit::ModalAnswerer answer;
    answer.expect(c.box, QMessageBox::Ok);
    EXPECT_EQ(SearchArchive(), "127.0.0.2");
    EXPECT_TRUE(answer.allAnswered());
  }
}

TEST_F(SearchArchiveTest, RememberedServerIsTakenAtOnceWithoutBoxOrStoring) {
  // Remembered in the system file only, so a write would show in the user file.
  home.writeFile(systemSettingsFile, "[StartupSettings]\nstartup_archive=127.0.0.3\n");
  startPeer({"127.0.0.2=netz: a", "127.0.0.3=netz: b"}, {"--delay", "127.0.0.3=200"});
  kit::ModalAnswerer answer; // any box fails the test

  EXPECT_EQ(SearchArchive(), "127.0.0.3");
  EXPECT_TRUE(answer.seen().isEmpty());
  // The request also went straight to the remembered server.
  // The request went straight to the remembered server as well, which
  // answered twice; neither answer is acknowledged.
  EXPECT_EQ(peer.received("127.0.0.3", 2), (QStringList{kRequest, kSelect}));
  EXPECT_EQ(peer.received("127.0.0.2", 1), QStringList{kAck});
  EXPECT_FALSE(QSettings(userSettingsFile, QSettings::IniFormat)
                   .contains("StartupSettings/startup_archive"));
}

TEST_F(SearchArchiveTest, SilentRememberedServerIsReturnedAfterTheShortSearch) {
  setStartupSetting("startup_archive", "127.0.0.5");
  startPeer({});
  kit::ModalAnswerer answer;
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(SearchArchive(), "127.0.0.5");
  EXPECT_LT(t.elapsed(), 3500); // 100 polls, not 499
  EXPECT_TRUE(answer.seen().isEmpty());
  EXPECT_EQ(peer.received("127.0.0.1", 1), QStringList{kRequest});
}

TEST_F(SearchArchiveTest, NobodyAnswersAfterAllPolls) {
  setStartupSetting("startup_archive", "kein archiv"); // no address: as if nothing were stored
  startPeer({});
  kit::ModalAnswerer answer;
  answer.expect("Kein Archiv ueber SearchArchive gefunden", QMessageBox::Ok);
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(SearchArchive(), QString());
  EXPECT_GE(t.elapsed(), 4900); // 499 empty polls of 10 ms
  EXPECT_TRUE(answer.allAnswered());
  EXPECT_EQ(stored(), "kein archiv");
}

// Several servers: one button per sender in order of arrival, whatever it
// sent twice; the pressed button picks the server.
TEST_F(SearchArchiveTest, DialogChoosesAmongSeveralServers) {
  startPeer({"127.0.0.2=netz: a", "127.0.0.3=netz: b", "127.0.0.4=netz: c"},
            {"--repeat", "127.0.0.2=2", "--delay", "127.0.0.3=60", "--delay", "127.0.0.4=120"});
  kit::ModalAnswerer answer;
  kit::ExpectedBox dialog;
  dialog.buttonText = "127.0.0.3\nnetz: b";
  answer.expectBox(dialog).expect("Archivserver: 127.0.0.3 b ausgewaehlt !", QMessageBox::Ok);

  EXPECT_EQ(SearchArchive(), "127.0.0.3");
  EXPECT_TRUE(answer.allAnswered());
  ASSERT_EQ(answer.seen().size(), 2);
  EXPECT_EQ(answer.seen()[0].buttons,
            (QStringList{"127.0.0.2\nnetz: a", "127.0.0.3\nnetz: b", "127.0.0.4\nnetz: c"}));
  EXPECT_EQ(stored(), "127.0.0.3");
  EXPECT_EQ(peer.received("127.0.0.3", 2), (QStringList{kAck, kSelect}));
  EXPECT_EQ(peer.received("127.0.0.2", 1), QStringList{kAck});
  EXPECT_EQ(peer.received("127.0.0.4", 1), QStringList{kAck});
}

TEST_F(SearchArchiveTest, ClosedDialogChoosesNothing) {
  startPeer({"127.0.0.2=netz: a", "127.0.0.3=netz: b", "127.0.0.4=netz: c"});
  kit::ModalAnswerer answer;
  answer.expectEscape("").expect("Unknown Network", QMessageBox::Ok);

  EXPECT_EQ(SearchArchive(), QString());
  EXPECT_TRUE(answer.allAnswered());
  EXPECT_EQ(startupSetting("startup_archive").toInt(), -1);
  for (const QString s : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
    EXPECT_EQ(peer.received(s, 1), QStringList{kAck}) << s.toStdString();
}

// ---- the real broadcast, inside a network namespace of our own --------------

const char kNamespaceVar[] = "TOLVAR_DISCOVERY_IN_NETNS";

TEST(SearchArchiveBroadcast, DefaultsReachAServerByBroadcast) {
  if (qEnvironmentVariableIsSet(kNamespaceVar))
    GTEST_SKIP() << "runs the namespace part instead";
  // Two veth ends in a fresh namespace: the broadcast leaves one and the
  // server listens behind the other. Nothing reaches the host's networks.
  const QString setup = "ip link set lo up && ip link add dv0 type veth peer name dv1 && "
                        "ip addr add 192.0.2.1/24 dev dv0 && ip addr add 192.0.2.2/24 dev dv1 && "
                        "ip link set dv0 up && ip link set dv1 up && "
                        "ip route add default dev dv0 && "
                        // both ends need their carrier before anything is sent
                        "for i in $(seq 200); do ip -o link show dv1 | grep -q LOWER_UP && break; "
                        "sleep 0.05; done; exec \"$0\" \"$1\"";
  QProcess probe;
  probe.start("unshare", {"-n", "true"});
  if (!probe.waitForFinished(5000) || probe.exitCode() != 0)
    GTEST_SKIP() << "no network namespaces here";

  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kNamespaceVar, "1");
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start("unshare", {"-n", "sh", "-c", setup, QCoreApplication::applicationFilePath(),
                          "--gtest_filter=SearchArchiveInNamespace.*"});
  ASSERT_TRUE(child.waitForFinished(60000));
  const QByteArray output = child.readAll();
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

TEST(SearchArchiveInNamespace, Body) {
  if (!qEnvironmentVariableIsSet(kNamespaceVar))
    GTEST_SKIP() << "only inside the namespace made by DefaultsReachAServerByBroadcast";
  // Refuse to broadcast anywhere but in the namespace built above.
  for (const QNetworkInterface &i : QNetworkInterface::allInterfaces())
    ASSERT_TRUE(QStringList({"lo", "dv0", "dv1"}).contains(i.name())) << i.name().toStdString();

  kit::ScratchHome home;
  initSettingsNames();
  reset_search_archive_settings();
  ASSERT_EQ(search_archive_broadcast, QHostAddress(QHostAddress::Broadcast));
  ASSERT_EQ(search_archive_port, 5899);

  Peer peer;
  ASSERT_TRUE(
      peer.start(5899, {"--share", "1", "--listen", "0.0.0.0", "--server", "192.0.2.2=netz: ns"}));
  kit::ModalAnswerer answer;
  answer.expect("Archivserver: 192.0.2.2 ns ueber SearchArchive gefunden", QMessageBox::Ok);
  EXPECT_EQ(SearchArchive(), "192.0.2.2");
  EXPECT_TRUE(answer.allAnswered());
  EXPECT_EQ(peer.received("0.0.0.0", 1), QStringList{kRequest});
  EXPECT_EQ(peer.received("192.0.2.2", 2), (QStringList{kAck, kSelect}));
}

} // namespace
