#include "core/config_record.h"
#include "core/gui/tolvar_core_box.h"
#include "core/loader_globals.h"
#include "loader/network_detect.h"
#include "platform/net_interfaces.h"
#include "tests/kit/child_process.h"
#include "tests/kit/modal_answerer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <sched.h>

namespace {

QList<QHostAddress> addrs(std::initializer_list<const char *> list) {
  QList<QHostAddress> out;
  for (const char *s : list)
    out << QHostAddress(QString::fromLatin1(s));
  return out;
}

SitePrefixRow plain(const char *prefix, const char *name) {
  SitePrefixRow r;
  r.prefix = prefix;
  r.name = name;
  return r;
}

class PrefixTable : public ::testing::Test {
protected:
  void TearDown() override { set_site_network_rows({}); }
};

TEST_F(PrefixTable, FixedLoopbackRowAlwaysThere) {
  ASSERT_FALSE(site_network_rows().isEmpty());
  EXPECT_EQ(site_network_rows().first().prefix, QByteArray("127.0.0.1"));
  set_site_network_rows({plain("192.0.2.", "northfield")});
  EXPECT_EQ(site_network_rows().first().prefix, QByteArray("127.0.0.1"));
  EXPECT_EQ(site_network_for_addresses(addrs({"127.0.0.1"})), QByteArray("localhost"));
  EXPECT_EQ(site_network_for_addresses(addrs({"127.0.0.2"})), QByteArray());
}

TEST_F(PrefixTable, PrefixEdgesAndAddressOrder) {
  set_site_network_rows({plain("10.250.7.", "northfield"), plain("198.51.100.", "westmark")});
  struct Case {
    QList<QHostAddress> list;
    const char *name;
  } cases[] = {
      {addrs({"10.250.77.5"}), ""}, // the dot ends the octet
      {addrs({"10.250.7.5"}), "northfield"},
      {addrs({"203.0.113.1", "198.51.100.4"}), "westmark"}, // the second decides
      {addrs({"198.51.100.4", "10.250.7.5"}), "westmark"},  // the first match wins
      {addrs({"127.0.0.1", "10.250.7.5"}), "localhost"},
      {addrs({"2001:db8::1", "10.250.7.9"}), "northfield"},
      {{}, ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(site_network_for_addresses(c.list), QByteArray(c.name))
        << c.list.value(0).toString().toStdString();
}

TEST_F(PrefixTable, SplitRules) {
  SitePrefixRow top = plain("172.16.", "upper");
  top.rule = SitePrefixRow::TopBitSplit;
  top.second_name = "lower";
  SitePrefixRow set = plain("172.17.", "listed");
  set.rule = SitePrefixRow::OctetSetSplit;
  set.second_name = "other";
  set.octet_values = {4, 12};
  set_site_network_rows({top, set});
  struct Case {
    const char *address;
    const char *name;
  } cases[] = {{"172.16.128.1", "upper"}, {"172.16.127.1", "lower"}, {"172.16.255.9", "upper"},
               {"172.17.4.1", "listed"},  {"172.17.7.1", "listed"},  {"172.17.8.1", "other"},
               {"172.17.13.1", "listed"}, {"172.17.16.1", "other"}};
  for (const Case &c : cases)
    EXPECT_EQ(site_network_for_addresses(addrs({c.address})), QByteArray(c.name)) << c.address;
}

// Rows given short before long still let the longer prefix decide.
TEST_F(PrefixTable, LongerPrefixStandsFirst) {
  set_site_network_rows({plain("10.", "wide"), plain("10.250.", "narrow"), plain("192.", "c")});
  EXPECT_EQ(site_network_for_addresses(addrs({"10.250.1.1"})), QByteArray("narrow"));
  EXPECT_EQ(site_network_for_addresses(addrs({"10.1.1.1"})), QByteArray("wide"));
}

TEST(Ipv4Number, HostOrder) {
  EXPECT_EQ(ipv4_number(QHostAddress("192.0.2.1")), 0xc0000201u);
  EXPECT_EQ(ipv4_number(QHostAddress("::1")), 0u);
  EXPECT_EQ(ipv4_number(QHostAddress()), 0u);
  EXPECT_TRUE(platform::broadcastAddresses().isEmpty());
}

// --- against real interfaces, in a network namespace of this process --------

bool g_namespace = false;

bool ip(const QStringList &args) {
  QProcess p;
  p.start(QStringLiteral("ip"), args);
  return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A veth end gets its carrier a moment after "up"; without it the
// interface does not count as up yet.
bool waitForCarrier(const QString &dev) {
  QDeadlineTimer deadline(10000);
  while (!deadline.hasExpired()) {
    QProcess p;
    p.start(QStringLiteral("ip"),
            {QStringLiteral("-o"), QStringLiteral("link"), QStringLiteral("show"), dev});
    if (p.waitForFinished(10000) && p.readAllStandardOutput().contains("LOWER_UP"))
      return true;
    QThread::msleep(20);
  }
  return false;
}

class Interfaces : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The test process leaves the machine's network for one of its own, so
    // interfaces made here touch nothing else.
    g_namespace = ::unshare(CLONE_NEWNET) == 0 && ip({"link", "set", "lo", "down"});
  }
  void SetUp() override {
    if (!g_namespace)
      GTEST_SKIP() << "no private network namespace (needs root and unshare)";
    ip({"link", "del", "tv0"}); // left by an earlier test of this process
    ip({"link", "del", "tv2"});
    ASSERT_TRUE(ip({"link", "set", "lo", "down"}));
    ASSERT_TRUE(dir.isValid());
    cfg::cachedir = dir.path();
  }
  void TearDown() override {
    set_site_network_rows({});
    QDir::setCurrent(savedCwd);
  }
  // A veth pair tv0/tv1, both up (an interface without carrier does not
  // count as up), without automatic IPv6 link-local addresses.
  void veth(const QStringList &addresses) {
    ASSERT_TRUE(ip({"link", "add", "tv0", "type", "veth", "peer", "name", "tv1"}));
    for (const char *dev : {"tv0", "tv1"})
      ASSERT_TRUE(ip({"link", "set", dev, "addrgenmode", "none"}));
    for (const QString &a : addresses)
      ASSERT_TRUE(ip({"addr", "add", a, "dev", "tv0"}));
    for (const char *dev : {"tv0", "tv1"})
      ASSERT_TRUE(ip({"link", "set", dev, "up"}));
    ASSERT_TRUE(waitForCarrier(QStringLiteral("tv0")));
  }
  void loopbackUp() { ASSERT_TRUE(ip({"link", "set", "lo", "up"})); }
  QString cacheFile(const char *name) const { return dir.path() + "/cache/" + name; }
  void writeNetzinfo(const QByteArray &text) {
    QDir().mkpath(dir.path() + "/cache");
    QFile f(cacheFile("netzinfo.txt"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
  QByteArray netzinfo() const {
    QFile f(cacheFile("netzinfo.txt"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
  }

  QString savedCwd = QDir::currentPath();
  QTemporaryDir dir;
};

TEST_F(Interfaces, LocalAddressOrder) {
  kit::ModalAnswerer noBox; // an unexpected box fails the test instead of hanging
  veth({"198.51.100.7/24", "2001:db8::7/64", "198.51.100.8/24"});
  // A second pair that stays down: its address is not listed.
  ASSERT_TRUE(ip({"link", "add", "tv2", "type", "veth", "peer", "name", "tv3"}));
  ASSERT_TRUE(ip({"addr", "add", "192.0.2.99/24", "dev", "tv2"}));
  loopbackUp();
  QList<QHostAddress> want = addrs({"198.51.100.7", "198.51.100.8", "2001:db8::7", "127.0.0.1"});
  const QList<QHostAddress> got = local_addresses();
  if (got.contains(QHostAddress("::1")))
    want << QHostAddress("::1");
  QStringList text;
  for (const QHostAddress &a : got)
    text << a.toString();
  EXPECT_EQ(got, want) << text.join(' ').toStdString();
  EXPECT_EQ(host_number(), 0xc6336407u);
}

TEST_F(Interfaces, SecondAddressDecidesAndIsRemembered) {
  kit::ModalAnswerer noBox; // an unexpected box fails the test instead of hanging
  set_site_network_rows({plain("203.0.113.", "westmark")});
  veth({"198.51.100.7/24", "203.0.113.9/24"});
  loopbackUp();
  EXPECT_EQ(detect_network(), 0);
  EXPECT_EQ(netz_name, QStringLiteral("westmark"));
  EXPECT_EQ(netzinfo(), QByteArray("westmark"));
  EXPECT_EQ(QDir::current().canonicalPath(), QFileInfo(dir.path() + "/cache").canonicalFilePath());
}

TEST_F(Interfaces, NameGivenBeforeIsKeptAndUnknownNotRemembered) {
  kit::ModalAnswerer noBox; // an unexpected box fails the test instead of hanging
  set_site_network_rows({plain("203.0.113.", "westmark")});
  veth({"203.0.113.9/24"});
  netz_name = QStringLiteral("pelnau");
  EXPECT_EQ(detect_network(), 0);
  EXPECT_EQ(netz_name, QStringLiteral("pelnau"));
  EXPECT_EQ(netzinfo(), QByteArray("pelnau"));

  netz_name.clear();
  set_site_network_rows({});
  EXPECT_EQ(detect_network(), 0);
  EXPECT_EQ(netz_name, QStringLiteral("unknown"));
  EXPECT_EQ(netzinfo(), QByteArray("pelnau"));
}

TEST_F(Interfaces, LoopbackOnlyTakesRememberedNetwork) {
  loopbackUp();
  struct Case {
    QByteArray file; // "<none>": no file
    const char *name;
    QByteArray after;
  } cases[] = {{"<none>", "localhost", "<none>"},
               {"ab", "localhost", "<none>"}, // fewer than 3 characters: deleted
               {" \tpelnau \n", "pelnau", " \tpelnau \n"}};
  for (const Case &c : cases) {
    QFile::remove(cacheFile("netzinfo.txt"));
    if (c.file != "<none>")
      writeNetzinfo(c.file);
    netz_name.clear();
    kit::ModalAnswerer answer;
    answer.expect("Nur 127.0.0.0 Netz\nSchalte auf Offline Betrieb", "&OK");
    EXPECT_EQ(detect_network(), -1);
    EXPECT_TRUE(answer.allAnswered());
    EXPECT_EQ(answer.seen().value(0).title, window_title());
    EXPECT_EQ(netz_name, QString(c.name)) << c.file.constData();
    EXPECT_EQ(netzinfo(), c.after) << c.file.constData();
  }
}

TEST_F(Interfaces, NoAddressOrOfflineModeMeansNoNetwork) {
  for (bool offlineMode : {false, true}) {
    if (offlineMode) {
      veth({"203.0.113.9/24"});
      cfg::work_offline = 2;
    }
    netz_name = QStringLiteral("kept");
    servername = QByteArray("srv");
    kit::ModalAnswerer answer;
    answer.expect("Kein Netz\nSchalte auf Offline Betrieb", "&OK");
    EXPECT_EQ(detect_network(), -1);
    EXPECT_TRUE(answer.allAnswered());
    EXPECT_EQ(servername, QByteArray("127.0.0.1"));
    EXPECT_EQ(netz_name, QStringLiteral("kept"));
  }
}

TEST_F(Interfaces, AddressTests) {
  kit::ModalAnswerer noBox; // an unexpected box fails the test instead of hanging
  veth({"10.1.2.3/8"});
  loopbackUp();
  struct Case {
    const char *cidr;
    bool in;
  } cidrs[] = {{"10.0.0.0/8", true},   {"10.0.0.1/8", false}, {"10.0.0.0/x", false},
               {"10.1.2.3/32", true},  {"10.1.2.3/40", true}, {"10.1.2.0/24", true},
               {"10.1.3.0/24", false}, {"10.0.0.0", false},   {"10.0.0.0/8/1", false}};
  for (const Case &c : cidrs)
    EXPECT_EQ(local_address_in_cidr(c.cidr), c.in) << c.cidr;
  EXPECT_TRUE(address_in_net("10.1.2.0", "255.255.255.0"));
  EXPECT_FALSE(address_in_net("10.1.3.0", "255.255.255.0"));
  EXPECT_TRUE(address_in_net("127.0.0.0", "255.0.0.0")); // loopback is a local address too
  EXPECT_TRUE(local_address_starts_with("10.1."));
  EXPECT_FALSE(local_address_starts_with("10.2."));
  EXPECT_EQ(host_number(), 0x0a010203u);
}

TEST_F(Interfaces, HostNumberWithoutOtherAddress) {
  kit::ModalAnswerer noBox; // an unexpected box fails the test instead of hanging
  loopbackUp();
  EXPECT_EQ(host_number(), 0u);
}

TEST_F(Interfaces, ServerNameLookup) {
  kit::ModalAnswerer noBox; // an unexpected box fails the test instead of hanging
  loopbackUp();
  struct Case {
    const char *name;
    const char *address;
  } cases[] = {{"192.0.2.20", "192.0.2.20"},
               {"fe80::1", "fe80::1"},
               {"localhost", nullptr},
               // Digits and dots only, yet no address the resolver takes: no
               // lookup, no box, an empty address and still 0.
               {"192.0.2.20.", "192.0.2.20."},
               {"999.0.2.1", "999.0.2.1"}};
  for (const Case &c : cases) {
    servername = c.name;
    server_address = QHostAddress();
    EXPECT_EQ(check_server_dns(false), 0) << c.name;
    EXPECT_EQ(cfg::work_offline, 0) << c.name;
    if (c.address) {
      EXPECT_EQ(server_address, QHostAddress(c.address)) << c.name;
    } else {
      EXPECT_TRUE(server_address.isLoopback()) << c.name;
    }
  }
  servername = QByteArray();
  EXPECT_EQ(check_server_dns(false), -1);
  cfg::work_offline = 2;
  EXPECT_EQ(check_server_dns(false), 0);
}

// A name with a blank has no address, and the resolver refuses it before
// any look-up: nothing is asked of a name server or a name cache.
TEST_F(Interfaces, UnknownServerSwitchesOffline) {
  const QString text =
      QStringLiteral("DNS Fehler: PACS Server no such host unbekannt - Offline Mode aktiviert");
  {
    servername = "no such host";
    kit::ModalAnswerer answer;
    answer.expect(text, "&OK");
    EXPECT_EQ(check_server_dns(false), -1);
    EXPECT_TRUE(answer.allAnswered());
    EXPECT_EQ(answer.seen().value(0).icon, QMessageBox::Critical);
    EXPECT_EQ(cfg::work_offline, 2);
  }
  {
    cfg::work_offline = 0;
    kit::ModalAnswerer answer;
    answer.expect(text, "&OK");
    EXPECT_EQ(check_server_dns(true), -1);
    EXPECT_TRUE(answer.allAnswered());
    EXPECT_EQ(answer.seen().value(0).buttons, (QStringList{"&Abbruch", "&OK"}));
    EXPECT_EQ(answer.seen().value(0).defaultButton, QStringLiteral("&OK"));
    EXPECT_EQ(cfg::work_offline, 2);
  }
  cfg::work_offline = 0;
  kit::useThreadsafeDeathTests();
  EXPECT_DEATH(
      {
        kit::ModalAnswerer answer;
        answer.expectEscape(text);
        check_server_dns(true);
      },
      "Abbruch wegen DNS Fehler");
}

} // namespace
