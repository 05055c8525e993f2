// Sending a request: proxy handling, authorization lines, connection reuse,
// request bytes, body upload and the hold-back for "100-continue".

#include <QIODevice>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

#include "net/http/qhttp.h"
#include "net/http/qhttp_p.h"

// The body goes out in pieces of at most this size, the next one once the
// socket has written the last: the socket holds little of it at a time and
// the upload progress moves in small steps.
static constexpr qint64 kBodyPieceBytes = 4096;

static bool sameHost(const QString &a, const QString &b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool QHttpPrivate::serverAuthFits() const {
  return authHost.isNull() || (sameHost(authHost, hostName) && authPort == port);
}

bool QHttpPrivate::proxyAuthFits(const QNetworkProxy &p) const {
  return proxyAuthHost.isNull() ||
         (sameHost(proxyAuthHost, p.hostName()) && proxyAuthPort == p.port());
}

void QHttpPrivate::bindServerAuth(const QString &host, quint16 p) {
  authHost = host;
  authPort = p;
}

void QHttpPrivate::bindProxyAuth(const QNetworkProxy &p) {
  proxyAuthHost = p.hostName();
  proxyAuthPort = p.port();
}

void QHttpPrivate::forgetServerAuth() {
  authenticator = HttpAuthenticator();
  authHost.clear();
}

void QHttpPrivate::forgetProxyAuth() {
  proxyAuthenticator = HttpAuthenticator();
  proxyAuthHost.clear();
}

// A new connection: exchanges bound to the old one (NTLM) start over.
static void restartConnectionAuth(QHttpPrivate *d) {
  for (HttpAuthenticator *auth : {&d->authenticator, &d->proxyAuthenticator})
    if (HttpAuthenticatorPrivate *priv = HttpAuthenticator::getPrivate(*auth))
      priv->restartOnNewConnection();
}

static bool hasMethod(HttpAuthenticator &auth) {
  const HttpAuthenticatorPrivate *priv = HttpAuthenticator::getPrivate(auth);
  return priv && priv->method != HttpAuthenticatorPrivate::None;
}

void QHttp::_q_slotSendRequest() {
  if (!d->readyToSend())
    return;
  d->retakeBodyDevice();

  auto *ssl = qobject_cast<QSslSocket *>(d->socket);
  const bool sslInUse = d->mode == ConnectionModeHttps || (ssl && ssl->isEncrypted());
  QString connectionHost = d->hostName;
  quint16 connectionPort = d->port;
  const bool viaProxy = d->settleProxy(sslInUse);
  if (viaProxy) {
    connectionHost = d->proxy.hostName();
    connectionPort = d->proxy.port();
  }
  const bool reuse = d->canReuseConnection(connectionHost, connectionPort);
  if (!reuse)
    restartConnectionAuth(d);
  if (viaProxy)
    d->addProxyRequestLines();
  d->setSocketProxy(sslInUse);
  d->addServerAuthorization();

  if (reuse)
    _q_slotConnected();
  else
    d->openConnection(connectionHost, connectionPort);
}

bool QHttpPrivate::readyToSend() {
  if (hostName.isNull()) {
    finishedWithError(QStringLiteral("No server set to connect to"), QHttp::UnknownError);
    return false;
  }
  if (pending.isEmpty() || !socket)
    return false;
  // HTTPS over a socket that cannot encrypt would put the request, login
  // included, on the wire in clear text.
  if (mode == QHttp::ConnectionModeHttps && !qobject_cast<QSslSocket *>(socket)) {
    qWarning("QHttp: TLS is unavailable, HTTPS request to %s not sent", qPrintable(hostName));
    finishedWithError(QStringLiteral("HTTP request failed"), QHttp::UnknownError);
    return false;
  }
  return true;
}

void QHttpPrivate::retakeBodyDevice() {
  // A resend needs the body again: a device body that can be rewound is
  // taken up anew (the first send has used it up or a socket error cleared it).
  if (requestBodyDevice)
    return;
  QIODevice *dev = pending.first()->sourceDevice();
  if (dev && dev->isReadable() && !dev->isSequential())
    requestBodyDevice = dev;
}

bool QHttpPrivate::settleProxy(bool sslInUse) {
  if (proxy.type() == QNetworkProxy::DefaultProxy)
    proxy = QNetworkProxy::applicationProxy();
  switch (proxy.type()) {
  case QNetworkProxy::HttpCachingProxy:
  case QNetworkProxy::HttpProxy:
    if (proxy.hostName().isEmpty()) {
      proxy.setType(QNetworkProxy::NoProxy);
      return false;
    }
    // With TLS an HTTP proxy tunnels (the socket is given it); plain HTTP
    // through it sends absolute URLs. The stored type stays, so a later TLS
    // request still tunnels.
    return proxy.type() == QNetworkProxy::HttpCachingProxy || !sslInUse;
  default:
    return false;
  }
}

void QHttpPrivate::addProxyRequestLines() {
  QUrl base;
  base.setScheme(QStringLiteral("http"));
  base.setHost(hostName);
  if (port != 0 && port != 80)
    base.setPort(port);
  const QUrl rel = QUrl::fromEncoded(header.path().toLatin1(), QUrl::TolerantMode);
  const QString absolute = base.resolved(rel).toString(QUrl::FullyEncoded);
  header.setRequest(header.method(), absolute, header.majorVersion(), header.minorVersion());
  header.setValue(QStringLiteral("Proxy-Connection"), QStringLiteral("keep-alive"));
  if (hasMethod(proxyAuthenticator) && proxyAuthFits(proxy)) {
    if (proxyAuthHost.isNull())
      bindProxyAuth(proxy);
    putAuthorization(proxyAuthenticator, QStringLiteral("Proxy-Authorization"));
  }
}

void QHttpPrivate::setSocketProxy(bool sslInUse) {
  if (sslInUse)
    socket->setProxy(proxy);
  else if (deleteSocket)
    // The engine does any proxying itself; the socket must not add the
    // application's proxy on top.
    socket->setProxy(QNetworkProxy::NoProxy);
}

void QHttpPrivate::addServerAuthorization() {
  if (!hasMethod(authenticator) || !serverAuthFits())
    return;
  if (authHost.isNull())
    bindServerAuth(hostName, port);
  putAuthorization(authenticator, QStringLiteral("Authorization"));
}

void QHttpPrivate::putAuthorization(HttpAuthenticator &auth, const QString &field) {
  HttpAuthenticatorPrivate *priv = HttpAuthenticator::getPrivate(auth);
  header.setValue(field, QString::fromLatin1(priv->calculateResponse(header.method().toLatin1(),
                                                                     header.path().toLatin1())));
}

bool QHttpPrivate::canReuseConnection(const QString &host, quint16 p) const {
  auto *ssl = qobject_cast<QSslSocket *>(socket);
  return socket->peerName() == host && socket->peerPort() == p &&
         socket->state() == QAbstractSocket::ConnectedState &&
         (!ssl || ssl->isEncrypted() == (mode == QHttp::ConnectionModeHttps));
}

void QHttpPrivate::openConnection(const QString &host, quint16 p) {
  auto *ssl = qobject_cast<QSslSocket *>(socket);
  socket->blockSignals(true);
  socket->abort();
  socket->blockSignals(false);
  reader.clear();
  setState(QHttp::Connecting);
  if (state != QHttp::Connecting)
    return;
  if (ssl && mode == QHttp::ConnectionModeHttps)
    ssl->connectToHostEncrypted(hostName, port);
  else
    socket->connectToHost(host, p);
}

void QHttp::_q_slotConnected() {
  if (d->pending.isEmpty())
    return;
  if (d->state != Sending) {
    d->bytesDone = 0;
    d->setState(Sending);
    if (d->state != Sending)
      return;
  }
  // Nothing received before this request can belong to its response.
  d->reader.clear();

  const QString str = d->header.toString();
  d->bytesTotal = str.length();
  d->socket->write(str.toLatin1());

  if (d->requestBodyDevice) {
    d->requestBodyDevice->seek(0);
    d->bytesTotal += d->requestBodyDevice->size();
    if (d->header.value(QStringLiteral("expect"))
            .contains(QLatin1String("100-continue"), Qt::CaseInsensitive)) {
      d->waitingFor100Continue = true;
      d->post100ContinueTimer.start(QHttpPrivate::ContinueTimeoutMs);
    }
  } else {
    d->bytesTotal += d->requestBody.size();
    if (!d->requestBody.isEmpty())
      d->socket->write(d->requestBody);
  }
}

void QHttp::_q_slotBytesWritten(qint64 numBytes) {
  if (d->state == Sending) {
    d->bytesDone += numBytes;
    emit dataSendProgress(int(d->bytesDone), int(d->bytesTotal));
  }
  d->sendPostData();
}

void QHttp::_q_slotEncryptedBytesWritten(qint64) { d->sendPostData(); }

void QHttpPrivate::sendPostData() {
  if (waitingFor100Continue || !requestBodyDevice || !socket)
    return;
  qint64 waiting = socket->bytesToWrite();
  if (auto *ssl = qobject_cast<QSslSocket *>(socket))
    waiting += ssl->encryptedBytesToWrite();
  if (waiting > 0)
    return;
  const qint64 len = qMax<qint64>(
      0, qMin<qint64>(kBodyPieceBytes, requestBodyDevice->size() - requestBodyDevice->pos()));
  QByteArray piece(int(len), Qt::Uninitialized);
  const qint64 n = len > 0 ? requestBodyDevice->read(piece.data(), len) : 0;
  if (n < 0) {
    qWarning("Could not read enough bytes from the device");
    closeConn();
    return;
  }
  if (requestBodyDevice->atEnd())
    requestBodyDevice = nullptr;
  if (n > 0)
    socket->write(piece.constData(), n);
}

void QHttp::_q_continuePost() {
  if (!d->waitingFor100Continue)
    return;
  d->waitingFor100Continue = false;
  d->setState(Sending);
  emit dataSendProgress(int(d->bytesDone), int(d->bytesTotal));
  d->sendPostData();
}
