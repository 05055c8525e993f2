// Sending a request: proxy handling, authorization lines, connection reuse,
// request bytes, body upload and the hold-back for "100-continue".

#include <QIODevice>
#include <QSslSocket>
#include <QTcpSocket>
#include <QUrl>

#include "net/http/qhttp.h"
#include "net/http/qhttp_p.h"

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

static bool hasMethod(HttpAuthenticator &auth) {
  const HttpAuthenticatorPrivate *priv = HttpAuthenticator::getPrivate(auth);
  return priv && priv->method != HttpAuthenticatorPrivate::None;
}

void QHttp::_q_slotSendRequest() {
  if (d->hostName.isNull()) {
    d->finishedWithError(QStringLiteral("No server set to connect to"), UnknownError);
    return;
  }
  if (d->pending.isEmpty() || !d->socket)
    return;
  // HTTPS over a socket that cannot encrypt would put the request, login
  // included, on the wire in clear text.
  if (d->mode == ConnectionModeHttps && !qobject_cast<QSslSocket *>(d->socket)) {
    qWarning("QHttp: TLS is unavailable, HTTPS request to %s not sent", qPrintable(d->hostName));
    d->finishedWithError(QStringLiteral("HTTP request failed"), UnknownError);
    return;
  }

  // A resend needs the body again: a device body that can be rewound is
  // taken up anew (the first send has used it up or a socket error cleared it).
  if (!d->requestBodyDevice) {
    QIODevice *dev = d->pending.first()->sourceDevice();
    if (dev && dev->isReadable() && !dev->isSequential())
      d->requestBodyDevice = dev;
  }

  QString connectionHost = d->hostName;
  quint16 connectionPort = d->port;
  auto *ssl = qobject_cast<QSslSocket *>(d->socket);
  const bool sslInUse = d->mode == ConnectionModeHttps || (ssl && ssl->isEncrypted());

  if (d->proxy.type() == QNetworkProxy::DefaultProxy)
    d->proxy = QNetworkProxy::applicationProxy();

  bool byRequest = false;
  bool socketHasProxy = false;
  switch (d->proxy.type()) {
  case QNetworkProxy::HttpCachingProxy:
    if (d->proxy.hostName().isEmpty())
      d->proxy.setType(QNetworkProxy::NoProxy);
    else
      byRequest = true;
    break;
  case QNetworkProxy::HttpProxy:
    if (d->proxy.hostName().isEmpty()) {
      d->proxy.setType(QNetworkProxy::NoProxy);
    } else if (sslInUse) {
      // The socket tunnels through the proxy itself.
      d->socket->setProxy(d->proxy);
      socketHasProxy = true;
    } else {
      // Plain HTTP through it: absolute URLs to the proxy. The stored type
      // stays, so a later TLS request still tunnels.
      byRequest = true;
    }
    break;
  default:
    break;
  }

  if (byRequest) {
    QUrl base;
    base.setScheme(QStringLiteral("http"));
    base.setHost(d->hostName);
    if (d->port != 0 && d->port != 80)
      base.setPort(d->port);
    const QUrl rel = QUrl::fromEncoded(d->header.path().toLatin1(), QUrl::TolerantMode);
    const QString absolute = base.resolved(rel).toString(QUrl::FullyEncoded);
    d->header.setRequest(d->header.method(), absolute, d->header.majorVersion(),
                         d->header.minorVersion());
    d->header.setValue(QStringLiteral("Proxy-Connection"), QStringLiteral("keep-alive"));
    if (hasMethod(d->proxyAuthenticator) && d->proxyAuthFits(d->proxy)) {
      if (d->proxyAuthHost.isNull()) {
        d->proxyAuthHost = d->proxy.hostName();
        d->proxyAuthPort = d->proxy.port();
      }
      HttpAuthenticatorPrivate *priv = HttpAuthenticator::getPrivate(d->proxyAuthenticator);
      d->header.setValue(QStringLiteral("Proxy-Authorization"),
                         QString::fromLatin1(priv->calculateResponse(d->header.method().toLatin1(),
                                                                     d->header.path().toLatin1())));
    }
    connectionHost = d->proxy.hostName();
    connectionPort = d->proxy.port();
  }

  if (sslInUse) {
    if (!socketHasProxy)
      d->socket->setProxy(d->proxy);
  } else if (d->deleteSocket) {
    // The engine does any proxying itself; the socket must not add the
    // application's proxy on top.
    d->socket->setProxy(QNetworkProxy::NoProxy);
  }

  if (hasMethod(d->authenticator) && d->serverAuthFits()) {
    if (d->authHost.isNull())
      d->bindServerAuth(d->hostName, d->port);
    HttpAuthenticatorPrivate *priv = HttpAuthenticator::getPrivate(d->authenticator);
    d->header.setValue(QStringLiteral("Authorization"),
                       QString::fromLatin1(priv->calculateResponse(d->header.method().toLatin1(),
                                                                   d->header.path().toLatin1())));
  }

  const bool reuse = d->socket->peerName() == connectionHost &&
                     d->socket->peerPort() == connectionPort &&
                     d->socket->state() == QAbstractSocket::ConnectedState &&
                     (!ssl || ssl->isEncrypted() == (d->mode == ConnectionModeHttps));
  if (reuse) {
    _q_slotConnected();
    return;
  }

  d->socket->blockSignals(true);
  d->socket->abort();
  d->socket->blockSignals(false);
  d->reader.clear();
  d->setState(Connecting);
  if (d->state != Connecting)
    return;
  if (ssl && d->mode == ConnectionModeHttps)
    ssl->connectToHostEncrypted(d->hostName, d->port);
  else
    d->socket->connectToHost(connectionHost, connectionPort);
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
  const qint64 len = qMax<qint64>(0, qMin<qint64>(4096, requestBodyDevice->size() - requestBodyDevice->pos()));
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
