#include "config/permissions.h"
#include "core/config_record.h"
#include "core/loader_globals.h"
#include "net/fclient.h"
#include "net/native_socket.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "tests/kit/child_process.h"
#include "tests/kit/file_text.h"
#include "tests/kit/peer_hold.h"

#include <arpa/inet.h>
#include <cmath>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using kit::readFile;

QString peerBinary() {
  QByteArray dir = qgetenv("TOLVAR_BUILD_DIR");
  if (dir.isEmpty())
    dir = TOLVAR_BUILD_DIR;
  return QString::fromLocal8Bit(dir) + "/tests/peers/fssrv_peer";
}

QByteArray pattern(int size, int seed = 7) {
  QByteArray b(size, '\0');
  uint32_t x = uint32_t(seed) * 2654435761u + 1;
  for (int i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = char(x >> 16);
  }
  return b;
}

void writeFile(const QString &path, const QByteArray &data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  ASSERT_EQ(f.write(data), data.size());
}

// Collects warnings of the process while alive.
struct WarningCatcher {
  static QStringList *sink;
  QStringList lines;
  QtMessageHandler old;
  WarningCatcher() {
    sink = &lines;
    old = qInstallMessageHandler([](QtMsgType t, const QMessageLogContext &, const QString &m) {
      if (t == QtWarningMsg && sink)
        sink->append(m);
    });
  }
  ~WarningCatcher() {
    qInstallMessageHandler(old);
    sink = nullptr;
  }
};
QStringList *WarningCatcher::sink = nullptr;

// Our file-server peer on a free loopback port, serving a scratch directory.
class FClientTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    root = tmp.filePath("root");
    QDir().mkpath(root);
    control = tmp.filePath("control");
    logPath = tmp.filePath("peer.log");
    writeFile(control, "");
    peer.start(peerBinary(), {"--root", root, "--log", logPath, "--control", control,
                              "--speedtest-bytes", "3000000"});
    ASSERT_TRUE(peer.waitForStarted(5000)) << peerBinary().toStdString();
    port = kit::readPortLine(peer);
    ASSERT_GT(port, 0) << "peer printed no port";
    fssrv_port = port;
    fssrv_receive_timeout = 400;
    fssrv_connect_timeout = 400;
    servername = "127.0.0.1";
  }
  void TearDown() override {
    // Every request the client sent must fit the wire format.
    for (const QByteArray &l : peerLog())
      EXPECT_FALSE(l.startsWith("refused")) << l.toStdString();
    peer.kill();
    peer.waitForFinished(2000);
  }
  void faults(const QByteArray &lines) { writeFile(control, lines); }
  QList<QByteArray> peerLog() { return readFile(logPath).split('\n'); }
  int peerCount(const QByteArray &prefix) {
    int n = 0;
    for (const QByteArray &l : peerLog())
      n += l.startsWith(prefix);
    return n;
  }
  QTemporaryDir tmp;
  QString root, control, logPath;
  QProcess peer;
  int port = 0;
};

} // namespace

TEST_F(FClientTest, WholeFilesArriveIntact) {
  struct Case {
    int size;
    const char *faults;
  } cases[] = {
      {1, ""},
      {2, ""},
      {3, ""},
      {29998, ""}, // first reply and exactly one full packet
      {29999, ""},
      {200001, ""},
      {5 * 1024 * 1024 + 3, ""},
      {3001, "chunk=1"},      // one-byte (odd) packets
      {70001, "chunk=29995"}, // odd packets with their pad byte
      {5003, "trickle"},      // every byte in its own segment
      // Packets after the first land in place while they keep its length; a
      // shorter one (even, or odd with its pad byte) in between.
      {400001, "odd-chunk=6:1000"},
      {400001, "odd-chunk=6:999"},
      {400001, "odd-chunk=2:29995"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.faults);
    faults(c.faults);
    const QByteArray data = pattern(c.size, c.size);
    writeFile(root + "/load/f.bin", data);
    FClient client;
    int length = -1;
    char *buf = client.get_file_in_memory("/load", "f.bin", &length);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(length, c.size);
    EXPECT_EQ(QByteArray(buf, length), data);
    EXPECT_EQ(buf[length], '\0');
    free(buf);
    const QString local = tmp.filePath("local.bin");
    EXPECT_EQ(client.get_file("/load/f.bin", QFile::encodeName(local).constData()), 0);
    EXPECT_EQ(readFile(local), data);
  }
}

TEST_F(FClientTest, EmptyFileFailsInMemoryButIsWrittenToAFile) {
  writeFile(root + "/empty", "");
  FClient client;
  int length = -1;
  EXPECT_EQ(client.get_file_in_memory("", "empty", &length), nullptr);
  EXPECT_EQ(length, 0);
  const QString local = tmp.filePath("e");
  writeFile(local, "old");
  EXPECT_EQ(client.get_file("/empty", QFile::encodeName(local).constData()), 0);
  EXPECT_TRUE(QFileInfo::exists(local));
  EXPECT_EQ(QFileInfo(local).size(), 0);
}

TEST_F(FClientTest, EveryPeerFaultIsAnErrorAndLeavesNoPartialFile) {
  writeFile(root + "/f.bin", pattern(400000));
  const char *cases[] = {
      "close-after=40000",
      "stall-after=40000",
      "wrong-total=5",
      "wrong-total=-5",
      "total=4000000000",
      "oversized=big",
      "oversized=negative",
      "short-packet",
      "empty-packet",
      "bad-status",
      "error-text=kaputt",
      "greeting=none",
      "greeting=short",
      "close-after=3",
      // The same faults after packets that were received in place.
      "fault-packet=7\noversized=big",
      "fault-packet=7\nshort-packet",
      "fault-packet=7\nempty-packet",
      "fault-packet=7\nbad-status",
      "close-after=200000",
      "stall-after=200000",
  };
  const QString local = tmp.filePath("out/target.bin");
  for (const char *f : cases) {
    SCOPED_TRACE(f);
    faults(f);
    writeFile(local, "the old file");
    FClient client;
    int length = 0;
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(client.get_file_in_memory("", "f.bin", &length), nullptr);
    EXPECT_EQ(client.get_file("/f.bin", QFile::encodeName(local).constData()), -1);
    EXPECT_LT(t.elapsed(), 4000);
    EXPECT_FALSE(client.is_connected());
    EXPECT_EQ(readFile(local), QByteArray("the old file"));
    EXPECT_EQ(QDir(tmp.filePath("out")).entryList(QDir::Files | QDir::Hidden),
              QStringList{"target.bin"});
  }
}

// Packets land in place only when they are waiting whole: a broken one after
// them is read as it is, not waited for up to the receive time-out.
TEST_F(FClientTest, BrokenPacketAfterPacketsInPlaceFailsAtOnce) {
  writeFile(root + "/f.bin", pattern(400000));
  faults("fault-packet=7\noversized=big");
  FClient client;
  client.receiveTimeout = 20000;
  QElapsedTimer t;
  t.start();
  int length = 0;
  EXPECT_EQ(client.get_file_in_memory("", "f.bin", &length), nullptr);
  EXPECT_LT(t.elapsed(), 5000);
}

namespace {
// Samples the process's mapped heap while a get is running.
class HeapWatchingClient : public FClient {
public:
  size_t peak = 0;
  int received = 0;
  void progress(int done) override {
    received = std::max(received, done);
    peak = std::max(peak, size_t(mallinfo2().hblkhd));
  }
};
} // namespace

TEST_F(FClientTest, AnnouncedTotalIsNeverAllocatedUpFront) {
  writeFile(root + "/f.bin", pattern(2000000));
  faults("total=1900000000\nclose-after=1500000");
  HeapWatchingClient client;
  const size_t before = mallinfo2().hblkhd;
  int length = 0;
  EXPECT_EQ(client.get_file_in_memory("", "f.bin", &length), nullptr);
  EXPECT_GT(client.received, 1000000); // data was taken in while the claim stood
  EXPECT_LT(client.peak - std::min(client.peak, before), size_t(64 << 20));
}

TEST_F(FClientTest, StopFlagEndsARunningGet) {
  writeFile(root + "/f.bin", pattern(100000));
  faults("stall-after=50000");
  FClient client;
  client.receiveTimeout = 20000;
  std::thread stopper([] {
    usleep(300 * 1000);
    stop_flag = true;
  });
  QElapsedTimer t;
  t.start();
  int length = 0;
  EXPECT_EQ(client.get_file_in_memory("", "f.bin", &length), nullptr);
  EXPECT_LT(t.elapsed(), 1500);
  stopper.join();
  EXPECT_FALSE(client.is_connected());
}

TEST_F(FClientTest, ConnectFailuresAreQuick) {
  faults("greeting=none");
  FClient silent;
  QElapsedTimer t;
  t.start();
  EXPECT_EQ(silent.connect(nullptr), -1); // greeting wait of 400 ms
  EXPECT_GE(t.elapsed(), 380);
  EXPECT_LT(t.elapsed(), 2000);

  peer.kill();
  peer.waitForFinished(2000);
  FClient refused;
  t.restart();
  EXPECT_EQ(refused.file_size("/x", "y"), -1);
  EXPECT_LT(t.elapsed(), 1000);
}

TEST_F(FClientTest, GetErrorTextIsWarnedUnlessQuiet) {
  faults("error-text=Datei fehlt");
  FClient client;
  int length;
  {
    WarningCatcher w;
    EXPECT_EQ(client.get_file_in_memory("/a", "b", &length), nullptr);
    ASSERT_EQ(w.lines.size(), 1);
    // payload: 3 bytes of status and filler, then the text
    EXPECT_EQ(w.lines[0],
              QString("FSSRV Error from 127.0.0.1 (laenge==14 statt 8): Datei fehlt\n"));
  }
  {
    WarningCatcher w;
    EXPECT_EQ(client.get_file_in_memory_quiet("/a", "b", &length), nullptr);
    EXPECT_EQ(client.get_file_quiet("/a/b", QFile::encodeName(tmp.filePath("q")).constData()), -1);
    EXPECT_TRUE(w.lines.isEmpty());
  }
  faults("bad-status");
  writeFile(root + "/f", pattern(50000));
  {
    WarningCatcher w;
    EXPECT_EQ(client.get_file_in_memory("", "f", &length), nullptr);
    EXPECT_TRUE(w.lines.isEmpty()); // the first reply was good; a data packet was not
  }
}

// A reply's text is the peer's: its control bytes reach the log escaped, on
// both forms of a get.
TEST_F(FClientTest, ReplyTextReachesTheLogEscaped) {
  faults("error-text=no\001such\033[2J\177file");
  FClient client;
  int length;
  QBuffer to;
  to.open(QIODevice::WriteOnly);
  WarningCatcher w;
  EXPECT_EQ(client.get_file_in_memory("/a", "b", &length), nullptr);
  EXPECT_EQ(client.get_file("/a", "b", &to), -1);
  ASSERT_EQ(w.lines.size(), 2);
  for (const QString &line : qAsConst(w.lines)) {
    EXPECT_TRUE(line.contains("no\\x01such\\x1b[2J\\x7ffile")) << line.toStdString();
    EXPECT_FALSE(line.contains(QRegularExpression("[\\x00-\\x09\\x0b-\\x1f\\x7f]")))
        << line.toStdString();
  }
}

TEST_F(FClientTest, KeepAliveReusesOneConnection) {
  writeFile(root + "/d/a", "12345");
  FClient client;
  EXPECT_EQ(client.file_size("/d", "a"), 5);
  EXPECT_EQ(client.query_int("/d/a"), 42);
  int length;
  char *p = client.get_file_in_memory("/d", "a", &length);
  ASSERT_NE(p, nullptr);
  free(p);
  EXPECT_EQ(peerCount("hello 0100"), 1);
  EXPECT_EQ(peerCount("request"), 3);

  FClient once;
  once.keepAlive = false;
  EXPECT_EQ(once.file_size("/d", "a"), 5);
  EXPECT_EQ(once.file_size("/d", "a"), 5);
  EXPECT_FALSE(once.is_connected());
  EXPECT_EQ(peerCount("hello"), 3);
}

TEST_F(FClientTest, ServerNameOrder) {
  // 127.0.0.2 has no listener on the peer's port: a refusal.
  struct Case {
    const char *own, *second, *first;
    int expect;
  } cases[] = {
      {"127.0.0.1", "127.0.0.2", "127.0.0.2", 0}, {nullptr, "127.0.0.1", "127.0.0.2", 0},
      {nullptr, "127.0.0.2", "127.0.0.1", -1},    {nullptr, nullptr, "127.0.0.1", 0},
      {":127.0.0.1", nullptr, nullptr, 0},
  };
  for (const Case &c : cases) {
    second_servername = c.second ? QByteArray(c.second) : QByteArray();
    servername = c.first ? QByteArray(c.first) : QByteArray();
    FClient client(c.own);
    EXPECT_EQ(client.connect(client.server()), c.expect)
        << (c.own ? c.own : "-") << " " << (c.second ? c.second : "-");
  }
  second_servername = QByteArray();
  servername = QByteArray();
  WarningCatcher w;
  FClient none;
  EXPECT_EQ(none.ping(), -1);
  EXPECT_EQ(w.lines, QStringList{"fssrv connect: servername==NULL, exit\n"});
}

TEST_F(FClientTest, SetServerKeepsOrClosesTheConnection) {
  FClient client("127.0.0.1");
  ASSERT_EQ(client.ping(), 0);
  client.set_server(":127.0.0.1");
  EXPECT_STREQ(client.server(), "127.0.0.1");
  EXPECT_TRUE(client.is_connected());
  client.set_server(QString("localhost"));
  EXPECT_FALSE(client.is_connected());
  EXPECT_STREQ(client.server(), "localhost");
}

TEST_F(FClientTest, GateKeepsTheClientOffTheWire) {
  writeFile(root + "/a", "xyz");
  cfg::work_offline = 2;
  WarningCatcher w;
  FClient client;
  int length;
  EXPECT_EQ(client.get_file_in_memory("", "a", &length), nullptr);
  EXPECT_EQ(client.file_size("/a"), -1);
  EXPECT_EQ(w.lines.value(0), QString("FClient::startConnection() work_offline aktiv, Abbruch\n"));
  EXPECT_EQ(peerCount("connect"), 0);
  cfg::work_offline = 1;
  for (int system : {7, 8}) {
    rechte_system = system;
    WarningCatcher https;
    EXPECT_EQ(client.file_size("/a"), -1);
    EXPECT_EQ(
        https.lines.value(0),
        QString("FClient::startConnection() verboten weil Permissions::onlyHttpsAllowed()\n"));
  }
  EXPECT_EQ(peerCount("connect"), 0);
  rechte_system = 0;
  EXPECT_EQ(client.file_size("/a"), 3);
}

TEST_F(FClientTest, SizesQueriesAndTexts) {
  writeFile(root + "/dir/file", pattern(777));
  FClient client;
  EXPECT_EQ(client.file_size("/dir", "file"), 777);
  EXPECT_EQ(client.file_size("/dir/file"), 777);
  EXPECT_EQ(client.file_size_split("/dir/file"), 777);
  EXPECT_EQ(client.file_size("/dir", "missing"), -2);
  const int connects = peerCount("connect");
  EXPECT_EQ(client.file_size(("/" + QByteArray(100, 'p')).constData()), -2); // 101 characters
  EXPECT_EQ(peerCount("request"), 4);
  EXPECT_EQ(peerCount("connect"), connects);
  EXPECT_EQ(client.check_name("abc"), 0);
  EXPECT_EQ(client.cgi_text("q", "r"), QByteArray("q\nr"));
  EXPECT_EQ(client.ping(), 0);
  char reply[30000];
  EXPECT_EQ(client.raw_request("/dir", "file", FssrvCommand::QueryInt, reply), 4);
  // A whole path goes as one text, a split one as two.
  EXPECT_EQ(peerCount("request 409 /dir/file "), 1);
  EXPECT_EQ(peerCount("request 409 /dir file"), 2);
  EXPECT_EQ(peerCount("request 666 /tmp/blubb "), 1);
}

TEST_F(FClientTest, ReplyReadInPartClosesTheConnection) {
  writeFile(root + "/q/f", "x");
  struct Op {
    const char *name;
    std::function<bool(FClient &)> run; // true when it succeeded
  };
  const Op ops[] = {
      {"query_int", [](FClient &c) { return c.query_int("/q", "f") == 42; }},
      {"raw_request",
       [](FClient &c) {
         char reply[30000];
         return c.raw_request("/q", "f", FssrvCommand::QueryInt, reply) == 4;
       }},
      {"list_names",
       [](FClient &c) {
         QStringList names;
         return c.list_names("/q", names) == 0;
       }},
      {"list_entries",
       [](FClient &c) {
         QList<FssrvEntry> entries;
         return c.list_entries("/q", entries) == 0;
       }},
  };
  for (const Op &op : ops) {
    SCOPED_TRACE(op.name);
    // The reply stops after its length field and one byte; the next call
    // must not read the rest of it as its own answer.
    faults("stall-after=3");
    FClient client;
    const int connects = peerCount("connect");
    EXPECT_FALSE(op.run(client));
    EXPECT_FALSE(client.is_connected());
    faults("");
    EXPECT_TRUE(op.run(client));
    EXPECT_EQ(peerCount("connect"), connects + 2);
  }
}

TEST_F(FClientTest, PutOnAKeptConnectionTheServerClosedIsSentAgainOnce) {
  writeFile(root + "/k/f", "x");
  const QByteArray data = pattern(1000);
  const QString local = tmp.filePath("put.bin");
  writeFile(local, data);
  const QByteArray localName = QFile::encodeName(local);
  // The server answers the query and then drops the connection on the put.
  faults("close-after=6");
  FClient client;
  ASSERT_EQ(client.query_int("/k", "f"), 42);
  ASSERT_TRUE(client.is_connected());
  faults("");
  EXPECT_EQ(client.put_file(localName.constData(), "/k", "p.bin"), 0);
  EXPECT_EQ(readFile(root + "/k/p.bin"), data);
  EXPECT_EQ(peerCount("request 307 /k p.bin"), 2);

  // On a connection the call made itself a lost put reply is a failure.
  faults("close-after=0");
  FClient fresh;
  EXPECT_EQ(fresh.put_file(localName.constData(), "/k", "q.bin"), -1);
  EXPECT_EQ(peerCount("request 307 /k q.bin"), 1);
  EXPECT_FALSE(QFileInfo::exists(root + "/k/q.bin"));
}

TEST_F(FClientTest, Lists) {
  writeFile(root + "/l/b.txt", "bb");
  writeFile(root + QString::fromUtf8("/l/\xc3\xa4.dat"), "a");
  QDir().mkpath(root + "/l/sub");
  FClient client;
  QStringList names;
  ASSERT_EQ(client.list_names("/l", names), 0);
  EXPECT_EQ(names, (QStringList{"b.txt", "sub", QString::fromUtf8("\xc3\xa4.dat")}));
  QList<FssrvEntry> entries;
  ASSERT_EQ(client.list_entries("/l", entries), 0);
  ASSERT_EQ(entries.size(), 3);
  EXPECT_EQ(find_fssrv_entry(entries, "b.txt").number1, 2);
  EXPECT_TRUE(find_fssrv_entry(entries, "nope").name.isNull());
  EXPECT_EQ(find_fssrv_entry(entries, "nope").number1, -1);

  faults("list-count=1"); // read by the next connection
  FClient other;
  EXPECT_EQ(other.list_names("/l", names), -1);
  EXPECT_EQ(names.size(), 3); // the names read stay

  QBuffer io;
  io.open(QIODevice::ReadWrite);
  write_fssrv_entries(entries, &io);
  io.seek(0);
  QList<FssrvEntry> back;
  read_fssrv_entries(back, &io);
  EXPECT_EQ(back, entries);
}

TEST_F(FClientTest, PutsFromMemoryAndFiles) {
  FClient client;
  const QByteArray data = pattern(20000);
  ASSERT_EQ(client.fssrv_put_file_from_memory("/up", "m.bin", data.constData(), data.size(), 0), 0);
  EXPECT_EQ(readFile(root + "/up/m.bin"), data);
  QList<QByteArray> blocks;
  for (const QByteArray &l : peerLog())
    if (l.startsWith("block "))
      blocks << l;
  EXPECT_EQ(blocks, (QList<QByteArray>{"block 8190", "block 8190", "block 3620"}));

  EXPECT_EQ(client.append_file_from_memory("/up", "m.bin", "tail", 4), 0);
  EXPECT_EQ(client.append_file_from_memory_alt("/up", "m.bin", "!", 1), 0);
  EXPECT_EQ(readFile(root + "/up/m.bin"), data + "tail!");
  EXPECT_EQ(peerCount("request 520"), 1);

  const QString local = tmp.filePath("local.bin");
  const QByteArray big = pattern(100003);
  writeFile(local, big);
  EXPECT_EQ(client.put_file(QFile::encodeName(local).constData(), "/up/f.bin"), 0);
  EXPECT_EQ(readFile(root + "/up/f.bin"), big);
  writeFile(local, "");
  EXPECT_EQ(client.put_file(QFile::encodeName(local).constData(), "/up", "empty"), 0);
  EXPECT_TRUE(QFileInfo::exists(root + "/up/empty"));

  // A local file that cannot be read is a failure, not an empty upload.
  EXPECT_EQ(client.put_file(QFile::encodeName(tmp.path()).constData(), "/up", "dir.bin"), -1);
  EXPECT_EQ(client.put_file("/no/such/file", "/up", "none.bin"), -1);
  EXPECT_FALSE(QFileInfo::exists(root + "/up/dir.bin"));

  EXPECT_EQ(fssrv_put_file("/up", "h.txt", "helper", 0), 0);
  EXPECT_EQ(fssrv_get_file("/up", "h.txt"), QByteArray("helper"));
  EXPECT_EQ(fssrv_get_file("", "/up/h.txt"), QByteArray("helper"));
}

TEST_F(FClientTest, RefusedPutsFail) {
  for (const char *f : {"put-refuse", "put-no-echo", "ack-bad", "close-after=8"}) {
    faults(f);
    FClient client;
    EXPECT_EQ(client.fssrv_put_file_from_memory("/up", "x", "abc", 3, 0), -1) << f;
    EXPECT_FALSE(client.is_connected()) << f;
    EXPECT_FALSE(QFileInfo::exists(root + "/up/x")) << f;
  }
}

TEST_F(FClientTest, DicomPuts) {
  QByteArray dicom = pattern(2000);
  dicom.replace(128, 4, "DICM");
  const QString local = tmp.filePath("img.dcm");
  writeFile(local, dicom);
  FClient client;
  const QByteArray path = QFile::encodeName(local);
  EXPECT_EQ(client.put_dicom_file(path.constData(), "ABCDE"), -1);
  QByteArray plain = dicom;
  plain.replace(128, 4, "XXXX");
  EXPECT_EQ(client.put_dicom_file(plain.constData(), plain.size(), "ABCDEF"), -1);
  EXPECT_EQ(peerCount("connect"), 0); // refused before connecting
  faults("put-no-echo");              // the echo does not count for DICOM
  EXPECT_EQ(client.put_dicom_file(path.constData(), "ABCDEF"), 0);
  EXPECT_EQ(readFile(root + "/dicom/ABCDEF"), dicom);
  EXPECT_EQ(client.put_dicom_file(dicom.constData(), dicom.size(), "XYZ123"), 0);
  EXPECT_EQ(readFile(root + "/dicom/XYZ123"), dicom);
  EXPECT_FALSE(client.dicomMode);
}

TEST_F(FClientTest, SpeedTestNeverDividesByZero) {
  FClient client;
  const float rate = client.speedtest();
  EXPECT_TRUE(std::isfinite(rate));
  EXPECT_GT(rate, 0.0f);
  EXPECT_FALSE(client.is_connected());

  peer.kill();
  peer.waitForFinished(2000);
  QTemporaryDir r2;
  QProcess tiny;
  tiny.start(peerBinary(), {"--root", r2.path(), "--speedtest-bytes", "2"});
  ASSERT_TRUE(tiny.waitForReadyRead(5000));
  fssrv_port = tiny.readAllStandardOutput().trimmed().toInt();
  FClient quick; // done with the first reply: far below the clock's resolution
  const float r = quick.speedtest();
  EXPECT_TRUE(std::isfinite(r));
  EXPECT_GE(r, 0.0f);
  tiny.kill();
  tiny.waitForFinished(2000);
}

TEST_F(FClientTest, SocketLogOfAGetHidesTheLoginSecret) {
  https_login_password = QStringLiteral("Sehr-geheim-42");
  writeFile(root + "/s/Sehr-geheim-42", "content Sehr-geheim-42 end");
  const QByteArray log = QFile::encodeName(tmp.filePath("socket.log"));
  NativeSocket::setLogFile(log);
  NativeSocket::setVerbose(5);
  {
    FClient client;
    int length;
    char *p = client.get_file_in_memory("/s", "Sehr-geheim-42", &length);
    ASSERT_NE(p, nullptr);
    free(p);
  }
  const QByteArray text = readFile(QString::fromLocal8Bit(log));
  EXPECT_TRUE(text.contains("NativeSocket connected:"));
  EXPECT_FALSE(text.contains("geheim"));
  EXPECT_FALSE(text.contains("Sehr-ge"));
}

// The streaming get stands in for the in-memory one (the archive comes that
// way) and reports a refusal with its texts; the get into a local file keeps
// its own.
TEST_F(FClientTest, StreamingGetReportsARefusalAsTheInMemoryGet) {
  writeFile(root + "/a/b", pattern(5000));
  struct Case {
    const char *faults;
    QString memoryText; // the in-memory and the streaming get
    QString fileText;   // the get into a local file; empty: none
  } cases[] = {
      {"error-text=Datei fehlt", "FSSRV Error from 127.0.0.1 (laenge==14 statt 8): Datei fehlt\n",
       "get_file fssrv error from 127.0.0.1 : Datei fehlt (size 14)\n"},
      {"first-status=1,0", "FSSRV Fehler Code 0x01 0x00\n", QString()},
      {"first-status=0,7", "FSSRV Fehler Code 0x00 0x07\n", QString()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.faults);
    faults(c.faults);
    FClient client;
    int length = 0;
    WarningCatcher w;
    EXPECT_EQ(client.get_file_in_memory("/a", "b", &length), nullptr);
    QBuffer device;
    device.open(QIODevice::WriteOnly);
    EXPECT_EQ(client.get_file("/a", "b", &device), -1);
    EXPECT_TRUE(device.data().isEmpty());
    EXPECT_EQ(client.get_file("/a/b", QFile::encodeName(tmp.filePath("l")).constData()), -1);
    QStringList want{c.memoryText, c.memoryText};
    if (!c.fileText.isEmpty())
      want << c.fileText;
    EXPECT_EQ(w.lines, want);
  }
}

// A bounded get of a longer file takes its first bound + 1 bytes and closes
// the connection; a file within the bound comes whole.
TEST_F(FClientTest, BoundedGetStopsReadingPastItsBound) {
  struct Case {
    int size;
    const char *faults;
    int length; // what comes back; -1: null
  } cases[] = {
      {4095, "", 4095},
      {4096, "", 4096},
      {4097, "", 4097},
      {100000, "chunk=1000", 4097},
      {100000, "total=2000000000", 4097}, // announced far above what is there
      {100000, "total=4000000000", -1},   // above the largest file: refused
      {100000, "close-after=3000", -1},   // ends before the bound
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.faults);
    faults(c.faults);
    const QByteArray data = pattern(c.size, c.size);
    writeFile(root + "/v", data);
    FClient client;
    int length = -1;
    char *buf = client.get_file_in_memory("", "v", &length, 4096);
    if (c.length < 0) {
      EXPECT_EQ(buf, nullptr);
      continue;
    }
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(QByteArray(buf, length), data.left(c.length));
    EXPECT_EQ(buf[length], '\0');
    free(buf);
    EXPECT_EQ(client.is_connected(), c.size <= 4096); // a cut get leaves nothing open
  }
}

// On the receive path of a get (one call per packet into its place) the
// silence bound runs from the last byte that came, not from the start of a
// packet: a packet that takes longer than the bound but keeps coming is read.
TEST_F(FClientTest, PacketsSlowerThanTheSilenceBoundStillArrive) {
  const QByteArray data = pattern(6000);
  writeFile(root + "/slow", data);
  faults("chunk=2000\npace=400/250"); // each packet takes about 1.5 s
  FClient client;
  client.receiveTimeout = 700;
  int length = 0;
  char *buf = client.get_file_in_memory("", "slow", &length);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(QByteArray(buf, length), data);
  free(buf);
}

// A get the test kit holds at the peer stays alive past the client's silence
// bound until it is released, and the file then arrives whole; gets of other
// files pass; a client that leaves while held ends the hold.
TEST_F(FClientTest, HeldGetGoesOnWhenReleasedAndEndsWhenTheClientLeaves) {
  const QByteArray data = pattern(200000);
  writeFile(root + "/held", data);
  writeFile(root + "/other", data);
  {
    kit::PeerHold hold(logPath, tmp.path(), "held", 50000);
    faults(hold.controlLines());
    FClient other;
    int length = 0;
    char *buf = other.get_file_in_memory("", "other", &length);
    ASSERT_NE(buf, nullptr);
    free(buf);
    EXPECT_EQ(hold.heldCount(), 0);
    std::atomic<bool> done{false};
    QByteArray got;
    std::thread get([&] {
      FClient client;
      int n = 0;
      if (char *b = client.get_file_in_memory("", "held", &n)) {
        got = QByteArray(b, n);
        free(b);
      }
      done = true;
    });
    const bool held = hold.waitHeld(1, 20000);
    if (held)
      QThread::msleep(1500); // several of the client's silence bounds
    EXPECT_FALSE(done);
    hold.release();
    get.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(got, data);
    EXPECT_EQ(peerCount("released held"), 1);
  }
  // Held before its last byte nothing is left to keep the get alive: the
  // client's silence bound ends it, and its leaving ends the peer's side.
  kit::PeerHold last(logPath, tmp.path(), "held", data.size() - 1);
  faults(last.controlLines());
  FClient client;
  int n = 0;
  EXPECT_EQ(client.get_file_in_memory("", "held", &n), nullptr);
  EXPECT_GE(last.heldCount(), 1); // the client may try a second time
  // Every connection has ended on the peer's side.
  QElapsedTimer t;
  t.start();
  while (peerCount("sent ") < peerCount("connect") && t.elapsed() < 20000)
    QThread::msleep(10);
  EXPECT_EQ(peerCount("sent "), peerCount("connect"));
  EXPECT_EQ(peerCount("released held"), 1);
}

namespace {
// A file server of one connection on a free loopback port that answers the
// get of `file` and at once, unasked, the file-size request the client
// sends next (size 4242), so both answers wait in the socket together.
class AnswerAheadServer {
public:
  explicit AnswerAheadServer(const QByteArray &file) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this, file] { serve(file); });
  }
  ~AnswerAheadServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port = 0;

private:
  static bool readExactly(int fd, char *p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd, p, n, 0);
      if (r <= 0)
        return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  static QByteArray packet(const QByteArray &payload) {
    return fssrv::framePacket(payload.constData(), payload.size());
  }
  void serve(const QByteArray &file) {
    const int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0)
      return;
    char hello[2], len[2];
    QByteArray request(fssrv::kMaxRequestPayload, '\0');
    if (readExactly(c, hello, 2) && ::send(c, "FSSRV test peer 1.0\0", 20, MSG_NOSIGNAL) == 20 &&
        readExactly(c, len, 2) &&
        readExactly(c, request.data(),
                    size_t(fssrv::paddedLength(uint8_t(len[0]), uint8_t(len[1]))))) {
      QByteArray first(8, '\0');
      fssrv::putU32(first.data() + 2, uint32_t(file.size()));
      memcpy(first.data() + 6, file.constData(), 2);
      QByteArray out = packet(first);
      for (int at = 2; at < file.size(); at += 29996)
        out += packet(QByteArray(2, '\0') + file.mid(at, 29996));
      QByteArray size(14, '\0');
      fssrv::putU32(size.data() + 10, 4242);
      out += packet(size);
      ::send(c, out.constData(), size_t(out.size()), MSG_NOSIGNAL);
      // The client's file-size request; its answer went out already.
      if (readExactly(c, len, 2))
        readExactly(c, request.data(),
                    size_t(fssrv::paddedLength(uint8_t(len[0]), uint8_t(len[1]))));
    }
    ::close(c);
  }
  int listener_ = -1;
  std::thread thread_;
};
} // namespace

// A get takes the bytes of its own transfer and not one more: what follows
// on the connection is the answer to the next request.
TEST_F(FClientTest, GetReadsNothingBeyondItsTransfer) {
  const QByteArray data = pattern(100001);
  for (const bool intoMemory : {true, false}) {
    SCOPED_TRACE(intoMemory ? "into memory" : "into a device");
    AnswerAheadServer ahead(data);
    fssrv_port = ahead.port;
    FClient client;
    QByteArray got;
    if (intoMemory) {
      int length = 0;
      char *p = client.get_file_in_memory("/d", "f", &length);
      ASSERT_NE(p, nullptr);
      got = QByteArray(p, length);
      free(p);
    } else {
      QBuffer device(&got);
      device.open(QIODevice::WriteOnly);
      ASSERT_EQ(client.get_file("/d", "f", &device), 0);
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(client.file_size("/d", "f"), 4242);
  }
}
