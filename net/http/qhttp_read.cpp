// Reading a response: header, interim answers, authentication retries, body
// framing and delivery.

#include <QAuthenticator>
#include <QBuffer>
#include <QMetaObject>
#include <QSslSocket>
#include <QTcpSocket>

#include "net/http/qhttp.h"
#include "net/http/qhttp_p.h"

using Reader = QHttpResponseReader;

static bool hasToken(const QString &value, const QString &token) {
  const QStringList parts = value.split(QLatin1Char(','));
  for (const QString &p : parts)
    if (p.trimmed().compare(token, Qt::CaseInsensitive) == 0)
      return true;
  return false;
}

void QHttp::_q_slotReadyRead() {
  if (!d->socket)
    return;
  if (d->state != Sending && d->state != Reading) {
    // Nothing is asked of this connection now; what the server sends anyway
    // cannot be an answer.
    d->socket->readAll();
    return;
  }
  d->pullSocket();
  if (d->state != Reading) {
    d->setState(Reading);
    if (d->state != Reading)
      return;
    d->bytesDone = 0;
    d->resendRequest = false;
    d->peerGone = false;
    d->contentLength = -1;
  }
  d->readResponse();
}

void QHttpPrivate::readResponse() {
  QByteArray callData;
  auto flush = [&]() -> bool {
    if (!callData.isEmpty()) {
      QByteArray data;
      data.swap(callData);
      deliver(data);
    }
    return state == QHttp::Reading;
  };
  for (;;) {
    switch (reader.next()) {
    case Reader::Event::NeedMore:
      flush();
      return;
    case Reader::Event::Header:
      if (!handleHeader())
        return;
      continue;
    case Reader::Event::Body:
      if (callData.isEmpty())
        callData = reader.takeBody();
      else
        callData.append(reader.takeBody());
      continue;
    case Reader::Event::End:
      if (!flush())
        return;
      endOfResponse();
      return;
    case Reader::Event::Error:
      // What this call collected is dropped with the failed body.
      if (reader.fault() == Reader::Fault::HeaderTooLarge ||
          reader.fault() == Reader::Fault::NulInHeader)
        finishedWithError(QStringLiteral("Invalid HTTP response header"),
                          QHttp::InvalidResponseHeader);
      else
        finishedWithError(QStringLiteral("Invalid HTTP chunked body"), QHttp::WrongContentLength);
      closeConn();
      return;
    }
  }
}

bool QHttpPrivate::handleHeader() {
  response = QHttpResponseHeader(reader.headerText());
  if (!response.isValid()) {
    finishedWithError(QStringLiteral("Invalid HTTP response header"), QHttp::InvalidResponseHeader);
    closeConn();
    return false;
  }
  const int status = response.statusCode();
  // Interim answers carry no body and are followed by the real one.
  const bool interim = status >= 100 && status < 200 && status != 101;

  if (status == 401 || status == 407) {
    if (!authenticate(status))
      return false;
  } else if (!interim) {
    requestBody.clear(); // no resend will need the body
  }

  if (interim) {
    if (status == 100 && waitingFor100Continue) {
      post100ContinueTimer.stop();
      QMetaObject::invokeMethod(q, "_q_continuePost", Qt::QueuedConnection);
    }
    reader.expectHeader();
    return true;
  }

  post100ContinueTimer.stop();
  waitingFor100Continue = false;

  Reader::Framing framing;
  qint64 length = 0;
  if (!Reader::framingOf(response, header.method() == QLatin1String("HEAD"), &framing, &length)) {
    finishedWithError(QStringLiteral("Wrong content length"), QHttp::WrongContentLength);
    closeConn();
    return false;
  }
  contentLength = framing == Reader::Framing::Length ? length : -1;

  if (!resendRequest) {
    emit q->responseHeaderReceived(response);
    if (state != QHttp::Reading)
      return false; // a slot closed or aborted
  }
  reader.startBody(framing, length);

  if (!resendRequest && framing == Reader::Framing::Length && length > 0) {
    // A modest first room; the rest grows with what arrives.
    if (!toDevice)
      responseData.reserve(length);
    else if (auto *buf = qobject_cast<QBuffer *>(toDevice))
      growBuffer(buf, qMin(length, kMaxBodyReserve));
  }
  return true;
}

// QBuffer would grow its array step by step; grow it the way the data queue
// grows instead, towards what the announced length still fits.
void QHttpPrivate::growBuffer(QBuffer *buf, qint64 more) {
  QByteArray &b = buf->buffer();
  const qint64 need = buf->pos() + more;
  if (need <= b.capacity())
    return;
  const qint64 limit = contentLength > 0 ? buf->pos() + qMax<qint64>(0, contentLength - bytesDone) : -1;
  const qint64 room = qhttpBodyRoom(b.capacity(), need, limit);
  if (room >= need && room <= INT_MAX)
    qhttpGrowBuffer(b, int(room));
}

bool QHttpPrivate::authenticate(int status) {
  const bool forProxy = status == 407;
  HttpAuthenticator &auth = forProxy ? proxyAuthenticator : authenticator;

  // Credentials given for another peer do not answer this one.
  if (forProxy && !proxyAuthFits(proxy)) {
    auth = HttpAuthenticator();
    proxyAuthHost.clear();
  } else if (!forProxy && !serverAuthFits()) {
    auth = HttpAuthenticator();
    authHost.clear();
  }
  if (auth.isNull())
    auth.detach();
  HttpAuthenticatorPrivate *priv = HttpAuthenticator::getPrivate(auth);
  priv->parseHttpResponse(response, forProxy);

  if (priv->phase == HttpAuthenticatorPrivate::Invalid) {
    finishedWithError(QStringLiteral("Unknown authentication method"),
                      QHttp::AuthenticationRequired);
    closeConn();
    return false;
  }

  auto refuse = [&] {
    if (forProxy)
      finishedWithError(QStringLiteral("Proxy authentication required"),
                        QHttp::ProxyAuthenticationRequired);
    else
      finishedWithError(QStringLiteral("Authentication required"), QHttp::AuthenticationRequired);
    closeConn();
    return false;
  };

  bool lostWhileAsking = false;
  if (priv->phase == HttpAuthenticatorPrivate::Done) {
    QPointer<QTcpSocket> sock = socket;
    const quint64 t = connectionGeneration;
    sock->blockSignals(true);
    const QAuthenticator before = auth.toQAuthenticator();
    QAuthenticator answer = before;
    if (forProxy)
      emit q->proxyAuthenticationRequired(proxy, &answer);
    else
      emit q->authenticationRequired(hostName, port, &answer);
    if (sock)
      sock->blockSignals(false);
    if (!sock || sock != socket || t != connectionGeneration || state != QHttp::Reading || pending.isEmpty())
      return false; // aborted or moved on while asking
    if (answer != before) {
      auth.fromQAuthenticator(answer);
      if (forProxy) {
        proxyAuthHost = proxy.hostName();
        proxyAuthPort = proxy.port();
      } else {
        bindServerAuth(hostName, port);
      }
    }
    priv = HttpAuthenticator::getPrivate(auth);
    // Socket signals were held back while asking: catch up on them.
    pullSocket();
    lostWhileAsking = socket->state() != QAbstractSocket::ConnectedState;
  }
  if (priv->phase == HttpAuthenticatorPrivate::Done)
    return refuse();
  if (++authResends > MaxAuthResends)
    return refuse();

  const bool closeWanted =
      response.value(QStringLiteral("proxy-connection")).trimmed().toLower() ==
          QLatin1String("close") ||
      response.value(QStringLiteral("connection")).trimmed().toLower() == QLatin1String("close");
  if (closeWanted || lostWhileAsking) {
    if (socket) {
      setState(QHttp::Closing);
      socket->blockSignals(true);
      socket->readAll();
      socket->close();
      socket->blockSignals(false);
    }
    reader.clear();
    q->_q_slotSendRequest();
    return false;
  }
  // Read the rest of this answer, drop it, then send again on this connection.
  resendRequest = true;
  return true;
}

void QHttpPrivate::deliver(const QByteArray &data) {
  if (resendRequest || pending.isEmpty())
    return;
  const int total = contentLength > 0 ? int(contentLength) : 0;
  if (toDevice) {
    if (auto *buf = qobject_cast<QBuffer *>(toDevice))
      growBuffer(buf, data.size());
    const qint64 n = toDevice->write(data);
    if (n == -1 || n < data.size()) {
      toDevice = nullptr;
      finishedWithError(QStringLiteral("Error writing response to device"), QHttp::UnknownError);
    } else {
      bytesDone += n;
    }
    emit q->dataReadProgress(int(bytesDone), total);
  } else {
    responseData.append(data);
    emit q->dataReadProgress(int(bytesDone + responseData.size()), total);
    emit q->readyRead(response);
  }
}

void QHttpPrivate::endOfResponse() {
  reader.expectHeader();
  if (resendRequest) {
    q->_q_slotSendRequest();
    return;
  }
  const bool closeWanted =
      hasToken(response.value(QStringLiteral("connection")), QStringLiteral("close"));
  if (closeWanted || peerGone || !socket || socket->state() != QAbstractSocket::ConnectedState) {
    closeConn();
  } else {
    setState(QHttp::Connected);
    queueDoFinished();
  }
}
