/*
 * Runs the loader's remote file functions against a real file-server process and checks their
 * results, the local files they leave and the requests the server logged. The current archive
 * selects the route: with none, or with protocol -1, calls go to the file server, while 0 and 1 go
 * to the web server. The fixture points the global server settings at the peer before each test.
 * Tests then put files under the served directory, make the calls and read the peer's log to see
 * what really went over the wire.
 */
#include "loader/file_functions.h"

#include "config/archiv_list.h"
#include "core/loader_globals.h"
#include "net/fclient.h"
#include "tests/kit/child_process.h"
#include "tests/kit/file_text.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using kit::readFile;

// Creates missing parent directories and replaces earlier content. The file is closed on return,
// so the peer sees all the data. A failed assertion leaves only this helper: the test is marked as
// failed but carries on.
void writeFile(const QString &path, const QByteArray &data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  ASSERT_EQ(f.write(data), data.size());
}

// The file-server peer on a free loopback port, serving a scratch directory;
// its log tells which requests reached it.
class FileFunctionsTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    root = tmp.filePath("root");
    QDir().mkpath(root);
    logPath = tmp.filePath("peer.log");
    peer.start(kit::buildDir() + "/tests/peers/fssrv_peer", {"--root", root, "--log", logPath});
    ASSERT_TRUE(peer.waitForStarted(5000));
    fssrv_port = kit::readPortLine(peer);
    ASSERT_GT(fssrv_port, 0) << "peer printed no port";
    // Low timeouts keep a request without an answer from holding up the test.
    fssrv_receive_timeout = 1000;
    fssrv_connect_timeout = 1000;
    servername = "127.0.0.1";
  }
  void TearDown() override {
    peer.kill();
    peer.waitForFinished(2000);
  }
  // Requests the peer saw, as "403 dir name" lines.
  QList<QByteArray> requests() {
    // The prefix "request " is 8 characters long, so "request 403 /d f.bin" becomes "403 /d
    // f.bin". The order of the log is kept, which lets tests compare whole sequences.
    QList<QByteArray> out;
    for (const QByteArray &l : readFile(logPath).split('\n'))
      if (l.startsWith("request "))
        out << l.mid(8);
    return out;
  }
  int connections() { return int(readFile(logPath).split('\n').count("connect")); }
  // Expects an archive list that accepts the new entry as current; port and login are left to the
  // caller.
  void makeCurrent(int protocol) {
    ARCHIV *a = archivList.add("Archiv", "127.0.0.1", protocol);
    ASSERT_TRUE(archivList.setCurrent(a));
  }

  QTemporaryDir tmp;
  QString root, logPath;
  QProcess peer;
};

} // namespace

TEST_F(FileFunctionsTest, FileServerFormsFetchWholeFiles) {
  writeFile(root + "/srv/www/htdocs/macversion.txt", "4.12.1");
  for (int protocol : {-2, -1}) { // -2: no current archive at all
    SCOPED_TRACE(protocol);
    archivList.clear();
    // The round without an archive has no entry to take a host from, so the global is set again
    // after the list was cleared.
    servername = "127.0.0.1";
    if (protocol == -1)
      makeCurrent(-1);
    // A value no case can produce, so that a length left untouched is noticed.
    unsigned length = 99;
    char *b = get_remote_file_in_memory("/srv/www/htdocs", "macversion.txt", &length);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(QByteArray(b, int(length)), "4.12.1");
    // One zero byte follows the data and is not counted: the length is 6 and b[6] is the
    // terminator.
    EXPECT_EQ(b[length], '\0');
    // The buffer belongs to the caller and is released with free, not delete.
    free(b);
    length = 99;
    b = get_remote_file_in_memory("/srv/www/htdocs/macversion.txt", &length);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(QByteArray(b, int(length)), "4.12.1");
    free(b);
    length = 99;
    EXPECT_EQ(get_remote_file_in_memory("/srv/www/htdocs", "missing.txt", &length), nullptr);
    EXPECT_EQ(length, 0u);
    // Without a '/' the path cannot be split into directory and file, so there is no result.
    EXPECT_EQ(get_remote_file_in_memory("no-slash", &length), nullptr);
  }
  EXPECT_TRUE(requests().contains("403 /srv/www/htdocs macversion.txt"));
}

TEST_F(FileFunctionsTest, FileServerToLocalFileAndSize) {
  // More than 65535 bytes, so a size cut to 16 bits would show up.
  const QByteArray data(70001, 'q');
  writeFile(root + "/d/f.bin", data);
  const QByteArray local = QFile::encodeName(tmp.filePath("local.bin"));
  EXPECT_EQ(get_remote_file("/d", "f.bin", local.constData()), 0);
  EXPECT_EQ(readFile(tmp.filePath("local.bin")), data);
  EXPECT_EQ(remote_file_size("/d", "f.bin"), 70001);
  // The file server's answer for a missing file is -2; the web route gives -1 in the same
  // situation.
  EXPECT_EQ(remote_file_size("/d", "none.bin"), -2);
  const QByteArray other = QFile::encodeName(tmp.filePath("other.bin"));
  EXPECT_LT(get_remote_file("/d", "none.bin", other.constData()), 0);
  // A failed fetch must not leave an empty or partial file behind, since a later sync by presence
  // would take it for the real one.
  EXPECT_FALSE(QFile::exists(tmp.filePath("other.bin")));
  EXPECT_TRUE(requests().contains("409 /d f.bin"));
}

TEST_F(FileFunctionsTest, WebArchivesNeverReachTheFileServer) {
  writeFile(root + "/d/f.bin", "abc");
  for (int protocol : {0, 1}) {
    SCOPED_TRACE(protocol);
    archivList.clear();
    makeCurrent(protocol);
    // A known login (no dialog) and a port nobody listens on: the web client
    // fails fast, and the file server must see nothing.
    https_login_user = QStringLiteral("download");
    https_login_password = QStringLiteral("pw");
    {
      // The listener only finds a free port. It closes at the end of the block, so connections to
      // that port are then refused.
      QTcpServer probe;
      ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
      archivList.current->port = probe.serverPort();
    }
    unsigned length = 7;
    EXPECT_EQ(get_remote_file_in_memory("/d", "f.bin", &length), nullptr);
    EXPECT_EQ(get_remote_file_in_memory("/d/f.bin", &length), nullptr);
    EXPECT_EQ(get_remote_file_in_memory(nullptr, "f.bin", &length), nullptr);
    const QByteArray local = QFile::encodeName(tmp.filePath("w.bin"));
    EXPECT_LT(get_remote_file("/d", "f.bin", local.constData()), 0);
    EXPECT_LT(remote_file_size("/d", "f.bin"), 0);
    EXPECT_LT(sync_remote_file("/d", "f.bin", local.constData(), 1), 0);
    QElapsedTimer t;
    t.start();
    // A limit of zero is the strictest one, so an early return cannot come from a low load.
    wait_for_server_load(0.0f); // returns at once for a web archive
    EXPECT_LT(t.elapsed(), 1000);
  }
  // Counts connections and not just requests, so even a connection that sent nothing would fail,
  // for both protocols.
  EXPECT_EQ(connections(), 0);
}

// The web route asks the web server with HEAD and passes the length it
// names on; an error page has no size to tell. The file server sees nothing.
TEST_F(FileFunctionsTest, WebArchiveSizeComesFromTheHeadAnswer) {
  // One scripted connection per size query, each closed after its answer. The doubled backslashes
  // reach the script as the text \r\n, while the plain \n ends a script line.
  const QString script = tmp.filePath("head.script");
  writeFile(
      script,
      "conn\nexpect-head\n"
      "send HTTP/1.1 200 OK\\r\\nContent-Length: 70001\\r\\nConnection: close\\r\\n\\r\\n\n"
      "close\nconn\nexpect-head\n"
      "send HTTP/1.1 404 Not Found\\r\\nContent-Length: 0\\r\\nConnection: close\\r\\n\\r\\n\n"
      "close\n");
  const QString webLog = tmp.filePath("web.log");
  QProcess web;
  web.start(kit::buildDir() + "/tests/peers/http_script", {"--script", script, "--log", webLog});
  ASSERT_TRUE(web.waitForStarted(5000));
  // The port line may come in pieces; the loop ends at the line break or when no more output
  // arrives.
  QByteArray line;
  while (!line.contains('\n') && web.waitForReadyRead(5000))
    line += web.readAllStandardOutput();
  const int port = line.trimmed().startsWith("PORT ") ? line.trimmed().mid(5).toInt() : 0;
  ASSERT_GT(port, 0) << line.constData();

  makeCurrent(0);
  archivList.current->port = port;
  https_login_user = QStringLiteral("download");
  https_login_password = QStringLiteral("pw");
  EXPECT_EQ(remote_file_size("/d", "f.bin"), 70001);
  // The 404 answer names a length of 0, yet the result must be -1, so that an error is not taken
  // for an empty file.
  EXPECT_EQ(remote_file_size("/d", "none.bin"), -1);
  web.kill();
  web.waitForFinished(2000);
  const QByteArray seen = readFile(webLog);
  EXPECT_TRUE(seen.contains("HEAD ")) << seen.constData();
  EXPECT_TRUE(seen.contains("f.bin")) << seen.constData();
  EXPECT_EQ(connections(), 0);
}

// Mode 0 compares sizes, mode 1 fetches only when the local file is missing, and mode 2 never
// fetches. In "by size, equal" both files have 10 bytes but different content, and the local one
// stays: content is not compared.
TEST_F(FileFunctionsTest, SyncModes) {
  writeFile(root + "/d/f.bin", "0123456789");
  const QString localPath = tmp.filePath("sync.bin");
  const QByteArray local = QFile::encodeName(localPath);
  struct Case {
    const char *name;
    // Null and empty differ here: null means no file, while an empty array would mean a file of
    // zero bytes.
    const QByteArray localContent; // null: no local file
    int mode;
    int result;
    QByteArray after; // local content afterwards, null: still missing
    QList<QByteArray> requests;
  } cases[] = {
      {"never, missing", QByteArray(), 2, -4, QByteArray(), {}},
      {"never, present", "old", 2, 0, "old", {}},
      {"when missing, present", "old", 1, 0, "old", {}},
      {"when missing, missing", QByteArray(), 1, 0, "0123456789", {"403 /d f.bin"}},
      {"by size, equal", "abcdefghij", 0, 0, "abcdefghij", {"409 /d f.bin"}},
      {"by size, differs", "short", 0, 0, "0123456789", {"409 /d f.bin", "403 /d f.bin"}},
      {"by size, missing", QByteArray(), 0, 0, "0123456789", {"403 /d f.bin"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(localPath);
    // Starts each case with an empty request list. This relies on the peer opening its log by name
    // again for later entries.
    QFile::remove(logPath);
    if (!c.localContent.isNull())
      writeFile(localPath, c.localContent);
    EXPECT_EQ(sync_remote_file("/d", "f.bin", local.constData(), c.mode), c.result);
    EXPECT_EQ(QFile::exists(localPath), !c.after.isNull());
    if (!c.after.isNull()) {
      EXPECT_EQ(readFile(localPath), c.after);
    }
    // Compares the exact sequence: a differing size costs a 409 query and then a 403 fetch, while
    // a missing local file skips the query.
    EXPECT_EQ(requests(), c.requests);
  }
  // A size query that fails is passed on as it is.
  writeFile(localPath, "old");
  EXPECT_EQ(sync_remote_file("/d", "none.bin", local.constData(), 0), -2);
  EXPECT_EQ(readFile(localPath), "old");
}

TEST_F(FileFunctionsTest, SyncPathForm) {
  writeFile(root + "/top.bin", "top");
  const QString localPath = tmp.filePath("p.bin");
  const QByteArray local = QFile::encodeName(localPath);
  // A null path and one without a '/' are both refused before a connection is made.
  EXPECT_EQ(sync_remote_file(nullptr, local.constData(), 1), -1);
  EXPECT_EQ(sync_remote_file("top.bin", local.constData(), 1), -1);
  EXPECT_EQ(connections(), 0);
  // The only '/' first: an empty dir and the rest as file.
  EXPECT_EQ(sync_remote_file("/top.bin", local.constData(), 1), 0);
  EXPECT_EQ(readFile(localPath), "top");
  // The two spaces enclose the empty directory name.
  EXPECT_EQ(requests(), QList<QByteArray>{"403  top.bin"});
}

TEST_F(FileFunctionsTest, ServerLoadBelowTheLimitReturnsAfterOneRead) {
  writeFile(root + "/raid/load", "0.5\n");
  QElapsedTimer t;
  t.start();
  wait_for_server_load(1.0f);
  EXPECT_LT(t.elapsed(), 5000);
  // Exactly one read: 0.5 is below the limit of 1.0, so the load is not polled again.
  EXPECT_EQ(requests(), QList<QByteArray>{"403 /raid load"});
}

// The peer is stopped first, so the load cannot be read. That has to end the wait, or the caller
// would hang for as long as the server is down.
TEST_F(FileFunctionsTest, UnreachableServerCountsAsNoLoad) {
  peer.kill();
  peer.waitForFinished(2000);
  QElapsedTimer t;
  t.start();
  wait_for_server_load(0.1f);
  EXPECT_LT(t.elapsed(), 9000);
}
