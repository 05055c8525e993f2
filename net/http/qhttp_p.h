#pragma once

// Engine internals shared by the qhttp*.cpp files; not for users of QHttp.

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QPointer>
#include <QSslError>
#include <QString>
#include <QTimer>

#include "net/http/http_authenticator.h"
#include "net/http/qhttp.h"
#include "net/http/qhttp_header.h"
#include "net/http/qhttp_reader.h"

class QBuffer;
class QIODevice;
class QTcpSocket;

void qhttpAdviseLargeBuffer(char *data, qint64 size);
// The same over the whole of a block from malloc (where the C library tells
// its size).
void qhttpAdviseLargeBlock(void *block);
// Grown stretches of at least this size are faulted in when asked to.
constexpr int kPrefaultFrom = 1024 * 1024;
// Gives `buffer` room for `capacity` bytes, keeping its data; with
// `prefault` (the room is bounded by an announced length) its new pages are
// faulted in at once.
void qhttpGrowBuffer(QByteArray &buffer, int capacity, bool prefault = false);

// Received body bytes waiting for QHttp::read: a FIFO of blocks.
class QHttpDataQueue {
public:
  static constexpr int MinBlock = 4096;

  void append(const QByteArray &data);
  // Room for `bytes` more at the end of the block being filled (grown as
  // append grows it), to be taken in by commit; null without such a block.
  char *room(qint64 bytes);
  void commit(qint64 bytes);
  // Expects a body of this many bytes: takes a modest first room and lets the
  // block grow towards it as the bytes arrive.
  void reserve(qint64 bytes);
  qint64 read(char *dst, qint64 max);
  QByteArray readAll();
  void clear();
  qint64 size() const { return m_size; }

private:
  QList<QByteArray> m_blocks;
  int m_headOffset = 0;
  qint64 m_size = 0;
  bool m_tailOwned = false; // the tail block is ours to append to
  qint64 m_expected = -1;   // announced bytes still to come, -1 unknown
};

class QHttpRequest {
public:
  QHttpRequest();
  virtual ~QHttpRequest();
  virtual void start(QHttp *http) = 0;
  virtual bool hasRequestHeader() { return false; }
  virtual QHttpRequestHeader requestHeader() { return QHttpRequestHeader(); }
  virtual QIODevice *sourceDevice() = 0;
  virtual QIODevice *destinationDevice() = 0;

  int id;
  bool finished = false;
  bool started = false;
};

class QHttpNormalRequest : public QHttpRequest {
public:
  QHttpNormalRequest(const QHttpRequestHeader &h, QIODevice *data, QIODevice *to)
      : header(h), dev(data), is_ba(false), to(to) {}
  QHttpNormalRequest(const QHttpRequestHeader &h, QByteArray *data, QIODevice *to)
      : header(h), ba(data), is_ba(true), to(to) {}
  ~QHttpNormalRequest() override;

  void start(QHttp *http) override;
  bool hasRequestHeader() override { return true; }
  QHttpRequestHeader requestHeader() override { return header; }
  QIODevice *sourceDevice() override { return is_ba ? nullptr : dev; }
  QIODevice *destinationDevice() override { return to; }

  QHttpRequestHeader header;
  union {
    QByteArray *ba;
    QIODevice *dev;
  };
  bool is_ba;
  QIODevice *to;
};

class QHttpPGHRequest : public QHttpNormalRequest {
public:
  using QHttpNormalRequest::QHttpNormalRequest;
  void start(QHttp *http) override;
};

class QHttpSetHostRequest : public QHttpRequest {
public:
  QHttpSetHostRequest(const QString &h, quint16 p, QHttp::ConnectionMode m)
      : hostName(h), port(p), mode(m) {}
  void start(QHttp *http) override;
  QIODevice *sourceDevice() override { return nullptr; }
  QIODevice *destinationDevice() override { return nullptr; }
  QString hostName;
  quint16 port;
  QHttp::ConnectionMode mode;
};

class QHttpSetUserRequest : public QHttpRequest {
public:
  QHttpSetUserRequest(const QString &userName, const QString &password)
      : user(userName), pass(password) {}
  void start(QHttp *http) override;
  QIODevice *sourceDevice() override { return nullptr; }
  QIODevice *destinationDevice() override { return nullptr; }
  QString user;
  QString pass;
};

class QHttpSetProxyRequest : public QHttpRequest {
public:
  explicit QHttpSetProxyRequest(const QNetworkProxy &proxy) : proxy(proxy) {}
  void start(QHttp *http) override;
  QIODevice *sourceDevice() override { return nullptr; }
  QIODevice *destinationDevice() override { return nullptr; }
  QNetworkProxy proxy;
};

class QHttpSetSocketRequest : public QHttpRequest {
public:
  explicit QHttpSetSocketRequest(QTcpSocket *s) : socket(s) {}
  void start(QHttp *http) override;
  QIODevice *sourceDevice() override { return nullptr; }
  QIODevice *destinationDevice() override { return nullptr; }
  QTcpSocket *socket;
};

class QHttpCloseRequest : public QHttpRequest {
public:
  void start(QHttp *http) override;
  QIODevice *sourceDevice() override { return nullptr; }
  QIODevice *destinationDevice() override { return nullptr; }
};

class QHttpPrivate {
public:
  // Authentication resends of one request (server and proxy together),
  // Digest stale-nonce rounds included.
  static constexpr int MaxAuthResends = 6;
  static constexpr int ContinueTimeoutMs = 2000;
  static constexpr qint64 SocketReadBuffer = 256 * 1024;

  explicit QHttpPrivate(QHttp *owner);
  ~QHttpPrivate();

  void init();
  int addRequest(QHttpRequest *req);
  int addNormalRequest(QHttpNormalRequest *req);
  void finishedWithSuccess();
  void finishedWithError(const QString &detail, int errorCode);
  void closeConn();
  void setState(int s);
  void setSock(QTcpSocket *sock);
  void sendPostData();

  // Deferred steps: each runs later from the event loop and does nothing when
  // the engine has moved on (a new connection or request) in between.
  void queueDoFinished();
  void queueSendRequest();
  void queueStartNext();

  // The response stream.
  void readSocket(); // what the socket holds, as a readyRead
  // The read a TLS socket's readyRead put off, now (before the socket's
  // close or error is looked at, so no answer is taken for missing).
  void flushQueuedPull();
  void readResponse();
  bool handleHeader(); // false: stop reading this call
  bool authenticate(int status);
  // Asks the user through the engine's signals; false when the engine was
  // aborted or moved on meanwhile.
  bool askForCredentials(bool forProxy, bool *lostWhileAsking);
  bool refuseAuthentication(bool forProxy);
  bool serverWantsClose() const; // "close" in proxy-connection or connection
  void resendOnNewConnection();
  void deliver(const QByteArray &data);
  void growBuffer(QBuffer *buf, qint64 more);
  void endOfResponse();
  // The peer closed or dropped the connection; judged once per connection.
  void peerClosed();
  void pullSocket();

  // Sending the current request (QHttp::_q_slotSendRequest), in its steps.
  bool readyToSend();
  void retakeBodyDevice();
  bool settleProxy(bool sslInUse); // true: absolute URLs to the proxy
  void addProxyRequestLines();
  void setSocketProxy(bool sslInUse);
  void addServerAuthorization();
  void putAuthorization(HttpAuthenticator &auth, const QString &field);
  bool canReuseConnection(const QString &host, quint16 port) const;
  void openConnection(const QString &host, quint16 port);

  // Credentials belong to the host and port they were given for.
  bool serverAuthFits() const;
  bool proxyAuthFits(const QNetworkProxy &p) const;
  void bindServerAuth(const QString &host, quint16 port);
  void bindProxyAuth(const QNetworkProxy &p);
  void forgetServerAuth();
  void forgetProxyAuth();

  void onSslErrors(const QList<QSslError> &errors);

  QTcpSocket *socket = nullptr;
  int reconnectAttempts = 2;
  bool deleteSocket = false;
  QList<QHttpRequest *> pending;

  QHttp::State state = QHttp::Unconnected;
  QHttp::Error error = QHttp::NoError;
  QString errorString;

  QString hostName;
  quint16 port = 0;
  QHttp::ConnectionMode mode = QHttp::ConnectionModeHttp;

  QByteArray requestBody; // body bytes of the current request
  QIODevice *toDevice = nullptr;
  QIODevice *requestBodyDevice = nullptr;

  qint64 bytesDone = 0;
  qint64 bytesTotal = 0;

  QHttpRequestHeader header;
  QHttpResponseHeader response;
  QHttpResponseReader reader;
  QHttpDataQueue responseData; // body bytes read, not yet taken

  QNetworkProxy proxy;
  HttpAuthenticator proxyAuthenticator;
  HttpAuthenticator authenticator;
  // Where the credentials above may go; a null host means "not yet bound".
  QString authHost;
  quint16 authPort = 0;
  QString proxyAuthHost;
  quint16 proxyAuthPort = 0;

  bool resendRequest = false;         // send the current request again (auth retry)
  bool waitingFor100Continue = false; // body held back until "100 Continue"
  bool finishedWithErrorFlag = false;
  QTimer post100ContinueTimer;
  int authResends = 0;
  qint64 contentLength = -1; // of the response being read; -1 none

  // Bumped whenever a new connection opens or a request goes out, so a
  // deferred step queued before can tell it is stale.
  quint64 connectionGeneration = 0;

  bool sslIgnore = false;
  bool peerGone = false; // the peer closed while the current answer was read
  // pullSocket put body bytes into responseData that the users were not
  // told of yet.
  bool deliveredDirectly = false;
  bool pullQueued = false; // a TLS socket's readyRead waits for its pull
  quint64 pullToken = 0;

  QHttp *q;
};
