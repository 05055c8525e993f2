// The socket log as one more sink of the process log: no login secret reaches
// it. The other sinks: tests/core/log/test_logging.cpp.

#include "core/config_record.h"
#include "core/loader_globals.h"
#include "core/log/logging.h"
#include "net/native_socket.h"
#include "tests/kit/file_text.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using kit::readFile;

// A password equal to a word of a message stays out of sight only where it
// was an argument: the message's own text is never masked.
TEST(SocketLogSecrets, PasswordEqualToAWordOfTheMessage) {
  reset_logging_state();
  https_login_password = QStringLiteral("Version");
  note_login_secrets();
  QTemporaryDir dir;
  NativeSocket::setLogFile(QFile::encodeName(dir.filePath("s.log")));
  socket_log("Version auf Server %s: %s\n", "host", "Version-4.11");
  NativeSocket::setLogFile(QByteArray());
  const QByteArray out = readFile(dir.filePath("s.log"));
  EXPECT_TRUE(out.contains("Version auf Server host: ***-4.11")) << out.toStdString();
}

// A secret straddling the dump's cut of sent bytes: nothing of it may show.
TEST(SocketLogSecrets, SecretCrossingTheCutLeavesNothing) {
  reset_logging_state();
  cfg::use_logfile = false;
  const QByteArray secret = "Zq8Wv2Kp7Jm4Xr";
  https_login_password = QString::fromLatin1(secret);
  QTemporaryDir dir;
  const int cut = 128;
  for (int inside : {1, 4, 7, int(secret.size()) - 1}) {
    SCOPED_TRACE(std::to_string(inside) + " before the cut");
    const QByteArray m = QByteArray(cut - inside, 'x') + secret + "-tail";
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const QString path = dir.filePath("s.log");
    QFile::remove(path);
    NativeSocket::setLogFile(QFile::encodeName(path));
    {
      NativeSocket s;
      EXPECT_EQ(s.connect("127.0.0.1", server.serverPort()), 0);
      EXPECT_EQ(s.send(m.constData(), m.size()), m.size());
      // The peer goes first, so the close does not wait for it.
      if (server.waitForNewConnection(2000))
        delete server.nextPendingConnection();
    }
    NativeSocket::setLogFile(QByteArray());
    const QByteArray out = readFile(path);
    EXPECT_TRUE(out.contains("xxxxxxxx")) << "sink wrote nothing";
    EXPECT_EQ(kit::secretPieceIn(out, secret), QByteArray()) << out.right(200).toStdString();
  }
}

} // namespace
