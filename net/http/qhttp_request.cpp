// Request objects, process-wide ids and the queue operations that make them.

#include <QAtomicInt>
#include <QIODevice>
#include <QTcpSocket>

#include "net/http/qhttp.h"
#include "net/http/qhttp_p.h"

namespace {
// One counter for every engine in the process.
QBasicAtomicInt nextRequestId = Q_BASIC_ATOMIC_INITIALIZER(1);
} // namespace

// The atomic step hands out 1, 2, 3 and so on, and engines in different threads never draw the
// same id.
QHttpRequest::QHttpRequest() : id(nextRequestId.fetchAndAddOrdered(1)) {}
QHttpRequest::~QHttpRequest() = default;

// A byte array body was allocated for this request and belongs to it. Body and target devices
// remain the caller's and are not deleted.
QHttpNormalRequest::~QHttpNormalRequest() {
  if (is_ba)
    delete ba;
}

static QString hostHeaderValue(const QString &host, quint16 port) {
  // An IPv6 literal needs brackets before a port can follow.
  const QString h = host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('['))
                        ? QLatin1Char('[') + host + QLatin1Char(']')
                        : host;
  // Port 80 and an unset port are left out. Host "::1" with port 8080 gives "[::1]:8080"; port 443
  // is written out.
  if (port != 0 && port != 80)
    return h + QLatin1Char(':') + QString::number(port);
  return h;
}

// Host is filled in when the request starts, not when it is queued, because a setHost() queued
// before it may only just have taken effect.
void QHttpPGHRequest::start(QHttp *http) {
  header.setValue(QStringLiteral("Host"), hostHeaderValue(http->d->hostName, http->d->port));
  QHttpNormalRequest::start(http);
}

void QHttpNormalRequest::start(QHttp *http) {
  QHttpPrivate *d = http->d;
  if (!d->socket)
    d->setSock(nullptr);
  // The engine works on a copy, so the content length set below does not alter the request's own
  // header.
  d->header = header;

  if (is_ba) {
    d->requestBody = *ba;
    d->header.setContentLength(d->requestBody.size());
    d->requestBodyDevice = nullptr;
  } else {
    // Drops the body of an earlier request, which could otherwise be left behind beside the
    // device.
    d->requestBody.clear();
    // A closed device is opened here. One that is open but not readable, or fails to open, is
    // treated as no body at all.
    if (dev && (dev->isReadable() || (!dev->isOpen() && dev->open(QIODevice::ReadOnly)))) {
      d->requestBodyDevice = dev;
      const qint64 size = dev->size();
      // With a negative size no length is written, and the header keeps whatever the caller put
      // there.
      if (size >= 0) {
        if (size <= INT_MAX)
          d->header.setContentLength(int(size));
        else
          d->header.setValue(QStringLiteral("content-length"), QString::number(size));
      }
    } else {
      d->requestBodyDevice = nullptr;
    }
  }

  // Without a usable target, deliver() collects the answer in memory instead; the request still
  // goes ahead.
  if (to && (to->isWritable() || (!to->isOpen() && to->open(QIODevice::WriteOnly))))
    d->toDevice = to;
  else
    d->toDevice = nullptr;

  // Both counters apply to one request, so retries used up by an earlier one do not count against
  // this one.
  d->reconnectAttempts = 2;
  d->authResends = 0;
  http->_q_slotSendRequest();
}

// The values take effect in queue order, so requests queued earlier still go to the previous host.
void QHttpSetHostRequest::start(QHttp *http) {
  http->d->hostName = hostName;
  http->d->port = port;
  http->d->mode = mode;
  http->d->finishedWithSuccess();
}

void QHttpSetUserRequest::start(QHttp *http) {
  QHttpPrivate *d = http->d;
  d->authenticator.setUser(user);
  d->authenticator.setPassword(pass);
  // Given for the host the engine is set to now; bound on first use when no
  // host is set yet.
  d->authHost = d->hostName;
  d->authPort = d->port;
  d->finishedWithSuccess();
}

void QHttpSetProxyRequest::start(QHttp *http) {
  QHttpPrivate *d = http->d;
  // Credentials of another proxy never go to this one.
  if (!d->proxyAuthenticator.isNull() && !d->proxyAuthFits(proxy))
    d->forgetProxyAuth();
  d->proxy = proxy;
  // Only the parts given replace the stored ones, so setting the same proxy again without a user
  // keeps credentials that still fit it.
  if (!proxy.user().isEmpty())
    d->proxyAuthenticator.setUser(proxy.user());
  if (!proxy.password().isEmpty())
    d->proxyAuthenticator.setPassword(proxy.password());
  // Bound only when this call brought credentials; otherwise the earlier binding stays in force.
  if (!proxy.user().isEmpty() || !proxy.password().isEmpty())
    d->bindProxyAuth(proxy);
  d->finishedWithSuccess();
}

void QHttpSetSocketRequest::start(QHttp *http) {
  http->d->setSock(socket);
  http->d->finishedWithSuccess();
}

void QHttpCloseRequest::start(QHttp *http) {
  // Nothing to close: done at once rather than holding up the queue.
  if (http->d->state == QHttp::Unconnected)
    http->d->finishedWithSuccess();
  else
    http->d->closeConn();
}

// An empty path would leave the request line without a target. The repaired copy has to be written
// back into the request, as it is the request's own header that start() sends.
int QHttpPrivate::addNormalRequest(QHttpNormalRequest *req) {
  QHttpRequestHeader h = req->requestHeader();
  if (h.path().isEmpty()) {
    qWarning("QHttp: empty path requested is invalid -- using '/'");
    h.setRequest(h.method(), QStringLiteral("/"), h.majorVersion(), h.minorVersion());
    req->header = h;
  }
  return addRequest(req);
}

// ---- queue operations -------------------------------------------------------

int QHttp::setHost(const QString &hostName, quint16 port) {
  return d->addRequest(new QHttpSetHostRequest(hostName, port, ConnectionModeHttp));
}

int QHttp::setHost(const QString &hostName, ConnectionMode mode, quint16 port) {
  // Port 0 asks for the default of the mode: 443 for HTTPS, 80 otherwise.
  if (port == 0)
    port = (mode == ConnectionModeHttps) ? 443 : 80;
  return d->addRequest(new QHttpSetHostRequest(hostName, port, mode));
}

int QHttp::setSocket(QTcpSocket *socket) {
  return d->addRequest(new QHttpSetSocketRequest(socket));
}

int QHttp::setUser(const QString &userName, const QString &password) {
  return d->addRequest(new QHttpSetUserRequest(userName, password));
}

int QHttp::setProxy(const QString &host, int port, const QString &username,
                    const QString &password) {
  QNetworkProxy proxy(QNetworkProxy::HttpProxy, host, quint16(port), username, password);
  return d->addRequest(new QHttpSetProxyRequest(proxy));
}

int QHttp::setProxy(const QNetworkProxy &proxy) {
  return d->addRequest(new QHttpSetProxyRequest(proxy));
}

// Asks for HTTP/1.1 and an open connection, so that following requests can reuse it.
static QHttpRequestHeader standardHeader(const QString &method, const QString &path) {
  QHttpRequestHeader header(method, path, 1, 1);
  header.setValue(QStringLiteral("Connection"), QStringLiteral("Keep-Alive"));
  return header;
}

int QHttp::get(const QString &path, QIODevice *to) {
  // The cast on the null body picks the device constructor over the one taking a byte array
  // pointer.
  return d->addNormalRequest(
      new QHttpPGHRequest(standardHeader(QStringLiteral("GET"), path), (QIODevice *)nullptr, to));
}

// The device is only referenced, so it must outlive the request.
int QHttp::post(const QString &path, QIODevice *data, QIODevice *to) {
  return d->addNormalRequest(
      new QHttpPGHRequest(standardHeader(QStringLiteral("POST"), path), data, to));
}

// The body is held in the request's own array, so the caller's may change or vanish after the
// call.
int QHttp::post(const QString &path, const QByteArray &data, QIODevice *to) {
  return d->addNormalRequest(
      new QHttpPGHRequest(standardHeader(QStringLiteral("POST"), path), new QByteArray(data), to));
}

int QHttp::head(const QString &path) {
  return d->addNormalRequest(new QHttpPGHRequest(standardHeader(QStringLiteral("HEAD"), path),
                                                 (QIODevice *)nullptr, nullptr));
}

// Unlike get() and post(), this adds neither Host nor Connection; the caller's header has to bring
// them.
int QHttp::request(const QHttpRequestHeader &header, QIODevice *data, QIODevice *to) {
  return d->addNormalRequest(new QHttpNormalRequest(header, data, to));
}

int QHttp::request(const QHttpRequestHeader &header, const QByteArray &data, QIODevice *to) {
  return d->addNormalRequest(new QHttpNormalRequest(header, new QByteArray(data), to));
}

// Closing is queued like any other operation, so it waits for the requests added before it.
int QHttp::close() { return d->addRequest(new QHttpCloseRequest()); }
