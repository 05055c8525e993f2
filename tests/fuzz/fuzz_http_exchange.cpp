// What a server answers to one GET, sent over a loopback connection and read
// by the engine into each kind of destination the loader uses: the engine's
// own queue, a QBuffer (the CGI calls) and the in-memory download. Whatever
// the header announces, memory may only follow the bytes that came.
#include "config/archiv_list.h"
#include "net/http/qhttp.h"
#include "net/sync_http.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

// Answers every request with `answer`, then closes.
class OneShotServer : public QObject {
public:
  OneShotServer() {
    if (!server.listen(QHostAddress::LocalHost, 0))
      std::abort();
    connect(&server, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket *s = server.nextPendingConnection()) {
        auto *request = new QByteArray;
        connect(s, &QTcpSocket::readyRead, s, [this, s, request] {
          if (request->contains("\r\n\r\n"))
            return;
          request->append(s->readAll());
          if (!request->contains("\r\n\r\n"))
            return;
          s->write(answer);
          s->disconnectFromHost();
        });
        connect(s, &QTcpSocket::disconnected, s, [s, request] {
          delete request;
          s->deleteLater();
        });
      }
    });
  }
  quint16 port() const { return server.serverPort(); }
  QByteArray answer;

private:
  QTcpServer server;
};

// Runs one GET on a fresh engine until it is done (or a generous guard).
QByteArray engineGet(quint16 port, QIODevice *to) {
  QHttp http(QStringLiteral("127.0.0.1"), port);
  QEventLoop loop;
  QObject::connect(&http, &QHttp::done, &loop, &QEventLoop::quit);
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  http.get(QStringLiteral("/cgi-bin/fuzz"), to);
  loop.exec();
  http.abort();
  return to ? QByteArray() : http.readAll();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int argc = 1;
  static char arg0[] = "fuzz_http_exchange";
  static char *argv[] = {arg0, nullptr};
  static const bool init = (qInstallMessageHandler(quiet), new QCoreApplication(argc, argv), true);
  static OneShotServer server;
  static ARCHIV *site = archivList.add(QStringLiteral("Web"), QStringLiteral("127.0.0.1"), 0);
  (void)init;
  if (size > 256 * 1024)
    return 0;
  server.answer = QByteArray(reinterpret_cast<const char *>(data), int(size));
  site->port = server.port();

  if (engineGet(server.port(), nullptr).size() > server.answer.size())
    std::abort(); // a body longer than all that came
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  engineGet(server.port(), &buffer);
  if (buffer.size() > server.answer.size())
    std::abort();

  // The in-memory download; "/loadsig?" asks for no login.
  SyncHTTP sync(site);
  unsigned length = 0;
  if (char *body = sync.https_get_file_in_memory("/loadsig?fuzz", &length)) {
    if (length > unsigned(server.answer.size()))
      std::abort();
    std::free(body);
  }
  return 0;
}
