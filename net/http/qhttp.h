#pragma once

// Asynchronous HTTP/1.1 client engine. Every operation queues a request and
// returns its id at once; the engine works through the queue one request at a
// time on its thread's event loop, over one TCP or TLS connection that it keeps
// open between requests when the server allows. Results come back as signals.

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QObject>
#include <QSslError>
#include <QString>

#include "net/http/qhttp_header.h"

// Room a body buffer takes from an announced Content-Length at most: the
// length is only the server's word, so larger bodies grow as their bytes come.
constexpr qint64 kMaxBodyReserve = 1024 * 1024;

// Capacity for a body buffer of `capacity` that must now hold `needed` bytes:
// it grows fourfold (to at least 64 KiB), so copying stays linear in the body
// and the room stays within four times what has arrived, and never passes
// `limit` (what the announced length still fits; -1 when no length was
// announced) unless `needed` does.
qint64 qhttpBodyRoom(qint64 capacity, qint64 needed, qint64 limit);

class QAuthenticator;
class QIODevice;
class QTcpSocket;
class QHttpPrivate;

class QHttp : public QObject {
  Q_OBJECT
public:
  enum ConnectionMode { ConnectionModeHttp = 0, ConnectionModeHttps = 1 };

  enum State {
    Unconnected = 0,
    HostLookup = 1, // defined, never entered
    Connecting = 2,
    Sending = 3,
    Reading = 4,
    Connected = 5,
    Closing = 6
  };

  enum Error {
    NoError = 0,
    UnknownError = 1,
    HostNotFound = 2,
    ConnectionRefused = 3,
    UnexpectedClose = 4,
    InvalidResponseHeader = 5,
    WrongContentLength = 6,
    Aborted = 7,
    AuthenticationRequired = 8,
    ProxyAuthenticationRequired = 9
  };

  explicit QHttp(QObject *parent = nullptr);
  // Host and port stored unchanged, plain HTTP.
  QHttp(const QString &hostName, quint16 port = 80, QObject *parent = nullptr);
  // Port 0 becomes 443 for HTTPS and 80 for plain HTTP.
  QHttp(const QString &hostName, ConnectionMode mode, quint16 port = 0, QObject *parent = nullptr);
  ~QHttp() override;

  // Queue operations: each returns the new request's id (process-wide, from 1).
  int setHost(const QString &hostName, quint16 port = 80);
  int setHost(const QString &hostName, ConnectionMode mode, quint16 port = 0);
  int setSocket(QTcpSocket *socket); // borrowed; the caller keeps ownership
  int setUser(const QString &userName, const QString &password = QString());
  int setProxy(const QString &host, int port, const QString &username = QString(),
               const QString &password = QString());
  int setProxy(const QNetworkProxy &proxy);
  int get(const QString &path, QIODevice *to = nullptr);
  int post(const QString &path, QIODevice *data, QIODevice *to = nullptr);
  int post(const QString &path, const QByteArray &data, QIODevice *to = nullptr);
  int head(const QString &path);
  // The header goes out as given (no Host line is added).
  int request(const QHttpRequestHeader &header, QIODevice *device = nullptr,
              QIODevice *to = nullptr);
  int request(const QHttpRequestHeader &header, const QByteArray &data, QIODevice *to = nullptr);
  int close();

  // Response body bytes waiting in the engine (requests without a destination).
  qint64 bytesAvailable() const;
  qint64 read(char *data, qint64 maxlen);
  QByteArray readAll();

  int currentId() const;
  QIODevice *currentSourceDevice() const;
  QIODevice *currentDestinationDevice() const;
  QHttpRequestHeader currentRequest() const;
  QHttpResponseHeader lastResponse() const;
  bool hasPendingRequests() const;
  void clearPendingRequests();

  State state() const;
  Error error() const;
  QString errorString() const;

public Q_SLOTS:
  void abort();
  // Accepts the TLS errors of the current handshake; meant to be called from a
  // slot of sslErrors().
  void ignoreSslErrors();

Q_SIGNALS:
  void stateChanged(int state);
  void responseHeaderReceived(const QHttpResponseHeader &resp);
  void readyRead(const QHttpResponseHeader &resp);
  void dataSendProgress(int done, int total);
  void dataReadProgress(int done, int total);
  void requestStarted(int id);
  void requestFinished(int id, bool error);
  void done(bool error);
  void proxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);
  void authenticationRequired(const QString &hostname, quint16 port, QAuthenticator *authenticator);
  // Emitted from the event loop, never from inside the socket's handshake: the
  // handshake waits until the slots have returned, so a slot may run a dialog.
  void sslErrors(const QList<QSslError> &errors);

private Q_SLOTS:
  void _q_startNextRequest();
  void _q_slotReadyRead();
  void _q_slotConnected();
  void _q_slotError(QAbstractSocket::SocketError err);
  void _q_slotClosed();
  void _q_slotBytesWritten(qint64 numBytes);
  void _q_slotEncryptedBytesWritten(qint64 numBytes);
  void _q_slotDoFinished();
  void _q_slotSendRequest();
  void _q_continuePost();

private:
  Q_DISABLE_COPY(QHttp)
  QHttpPrivate *d;
  friend class QHttpPrivate;
  friend class QHttpNormalRequest;
  friend class QHttpPGHRequest;
  friend class QHttpSetHostRequest;
  friend class QHttpSetUserRequest;
  friend class QHttpSetProxyRequest;
  friend class QHttpSetSocketRequest;
  friend class QHttpCloseRequest;
};
