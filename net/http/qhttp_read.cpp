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

// Splits a comma-separated header value and compares whole trimmed parts without regard to case,
// so "Keep-Alive, Close" holds "close" while "closed" does not.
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
  // A TLS socket signals readyRead for every 4 KiB it decrypts, many in a
  // row for one read from the network: one pull after them takes the lot,
  // so the body goes on in pieces of that size, not in 4 KiB ones.
  auto *ssl = qobject_cast<QSslSocket *>(d->socket);
  // Only a socket that is already encrypted defers its reads; a plain one, or a TLS socket still
  // shaking hands, is read at once below.
  if (ssl && ssl->isEncrypted()) {
    // The pull already queued will read whatever has arrived by the time it runs, so this signal
    // needs none of its own.
    if (d->pullQueued)
      return;
    d->pullQueued = true;
    // The number ties a queued call to the signal that asked for it. If pull 5 was flushed early
    // and a later signal queued pull 6, call 5 finds pullQueued set but the number at 6, and
    // leaves the work to call 6.
    const quint64 token = ++d->pullToken;
    // Passing this as the context makes Qt drop the queued call when the object is destroyed
    // first, so the lambda never touches a dead d.
    QMetaObject::invokeMethod(
        this,
        [this, token] {
          if (d->pullQueued && token == d->pullToken)
            d->flushQueuedPull();
        },
        Qt::QueuedConnection);
    return;
  }
  d->readSocket();
}

// Runs the deferred read now, whether called by the queued lambda or ahead of it. Without a
// pending pull it does nothing, so the lambda may still arrive later.
void QHttpPrivate::flushQueuedPull() {
  if (!pullQueued)
    return;
  // Cleared before reading, so that a readyRead coming in during the read can queue the next pull.
  pullQueued = false;
  if (socket)
    readSocket();
}

void QHttpPrivate::readSocket() {
  if (state != QHttp::Sending && state != QHttp::Reading) {
    // Nothing is asked of this connection now; what the server sends anyway
    // cannot be an answer.
    socket->readAll();
    return;
  }
  pullSocket();
  if (state != QHttp::Reading) {
    // The first bytes of an answer move the engine from Sending to Reading. The state is tested
    // again because it may have changed inside setState; the per-answer fields below are reset
    // only once, not on every later read.
    setState(QHttp::Reading);
    if (state != QHttp::Reading)
      return;
    bytesDone = 0;
    resendRequest = false;
    peerGone = false;
    contentLength = -1;
  }
  readResponse();
}

// Drains the reader event by event. Body pieces found in one call are gathered in callData and
// delivered together: chunks of 5 and 3 bytes in the same read give one delivery of 8 bytes, not
// two rounds of signals.
void QHttpPrivate::readResponse() {
  if (deliveredDirectly) {
    // Reset before the signals go out, so a slot that re-enters this method does not announce the
    // same bytes twice.
    deliveredDirectly = false;
    emit q->dataReadProgress(int(bytesDone + responseData.size()),
                             contentLength > 0 ? int(contentLength) : 0);
    emit q->readyRead(response);
    if (state != QHttp::Reading)
      return;
  }
  QByteArray callData;
  // Delivers what has been gathered, emptying callData first so nothing goes out twice. False
  // means a slot moved the engine out of Reading, and the caller must stop.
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
      // The first piece is taken over as it is; only a second piece in the same call costs an
      // append.
      if (callData.isEmpty())
        callData = reader.takeBody();
      else
        callData.append(reader.takeBody());
      continue;
    case Reader::Event::End:
      // The last bytes must reach the receiver before the request ends. If a slot closed or
      // aborted meanwhile, endOfResponse() must not run on the changed state.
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
      // After a broken answer nobody can tell where the next one would begin, so the connection
      // cannot be kept.
      closeConn();
      return;
    }
  }
}

// True leaves the reader set up for what follows, either another header or a body. False means the
// answer is over for readResponse(): it failed, was resent elsewhere, or a slot changed the state.
// Authentication is settled first, because resendRequest decides whether the header is announced
// at all.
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

  // Statuses such as 102 and 103 are passed over without a signal; 101 is not counted as interim
  // and takes the path of a final answer.
  if (interim) {
    if (status == 100 && waitingFor100Continue) {
      post100ContinueTimer.stop();
      // Queued, so the slot runs from the event loop after readResponse() has returned and not in
      // the middle of parsing.
      QMetaObject::invokeMethod(q, "_q_continuePost", Qt::QueuedConnection);
    }
    reader.expectHeader();
    return true;
  }

  // A final answer may come without a 100 before it, for instance a 417; the wait ends here too.
  post100ContinueTimer.stop();
  waitingFor100Continue = false;

  Reader::Framing framing;
  qint64 length = 0;
  if (!Reader::framingOf(response, header.method() == QLatin1String("HEAD"), &framing, &length)) {
    finishedWithError(QStringLiteral("Wrong content length"), QHttp::WrongContentLength);
    closeConn();
    return false;
  }
  // -1 stands for a length not known in advance; progress signals then report a total of 0.
  contentLength = framing == Reader::Framing::Length ? length : -1;

  // An answer that is only read to be dropped before a resend stays invisible to the user of the
  // class.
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
  // The final size the buffer is heading for. With writing begun at position 200 and a length of
  // 5000, it is 5200 at the start, and after 1000 bytes it is 1200 + 4000, again 5200. -1 means no
  // length was announced.
  const qint64 limit =
      contentLength > 0 ? buf->pos() + qMax<qint64>(0, contentLength - bytesDone) : -1;
  // A result that misses the need or exceeds an int is ignored; the write then grows the array by
  // itself.
  const qint64 room = qhttpBodyRoom(b.capacity(), need, limit);
  if (room >= need && room <= INT_MAX)
    qhttpGrowBuffer(b, int(room), limit >= 0);
}

// Works out the reply to a 401 or 407. True means the resend goes over this same connection once
// the rest of the answer has been read; every other outcome is dealt with here and gives false.
bool QHttpPrivate::authenticate(int status) {
  const bool forProxy = status == 407;
  HttpAuthenticator &auth = forProxy ? proxyAuthenticator : authenticator;

  // Credentials given for another peer do not answer this one.
  if (forProxy && !proxyAuthFits(proxy))
    forgetProxyAuth();
  else if (!forProxy && !serverAuthFits())
    forgetServerAuth();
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
  bool lostWhileAsking = false;
  if (priv->phase == HttpAuthenticatorPrivate::Done &&
      !askForCredentials(forProxy, &lostWhileAsking))
    return false; // aborted or moved on while asking
  // The phase is fetched again instead of read through priv, as asking may have changed what auth
  // holds. Still Done after asking means there is nothing new to send. The resend counter, reset
  // for each request, goes up only when there is.
  if (HttpAuthenticator::getPrivate(auth)->phase == HttpAuthenticatorPrivate::Done ||
      ++authResends > MaxAuthResends)
    return refuseAuthentication(forProxy);

  // A connection that is about to close, or closed while the user was asked, cannot carry the
  // second attempt.
  if (serverWantsClose() || lostWhileAsking) {
    resendOnNewConnection();
    return false;
  }
  // Read the rest of this answer, drop it, then send again on this connection.
  resendRequest = true;
  return true;
}

// Lets a slot fill in credentials. False means the slot changed the connection or the request, and
// the caller must leave both alone. True does not promise new credentials; the caller judges that
// by the phase.
bool QHttpPrivate::askForCredentials(bool forProxy, bool *lostWhileAsking) {
  HttpAuthenticator &auth = forProxy ? proxyAuthenticator : authenticator;
  // The slot may delete the socket, replace it or reconnect it. QPointer shows the first,
  // comparing with socket the second and the generation number the third.
  QPointer<QTcpSocket> sock = socket;
  const quint64 t = connectionGeneration;
  // A slot may run an event loop of its own, for a dialog say. Without the block, socket signals
  // would re-enter the reading code while this header is half handled.
  sock->blockSignals(true);
  const QAuthenticator before = auth.toQAuthenticator();
  QAuthenticator answer = before;
  if (forProxy)
    emit q->proxyAuthenticationRequired(proxy, &answer);
  else
    emit q->authenticationRequired(hostName, port, &answer);
  if (sock)
    sock->blockSignals(false);
  if (!sock || sock != socket || t != connectionGeneration || state != QHttp::Reading ||
      pending.isEmpty())
    return false;
  // Only changed credentials are stored and bound to the peer that asked; an untouched answer
  // leaves the earlier binding as it was.
  if (answer != before) {
    auth.fromQAuthenticator(answer);
    if (forProxy)
      bindProxyAuth(proxy);
    else
      bindServerAuth(hostName, port);
  }
  // Socket signals were held back while asking: catch up on them.
  pullSocket();
  *lostWhileAsking = socket->state() != QAbstractSocket::ConnectedState;
  return true;
}

bool QHttpPrivate::refuseAuthentication(bool forProxy) {
  if (forProxy)
    finishedWithError(QStringLiteral("Proxy authentication required"),
                      QHttp::ProxyAuthenticationRequired);
  else
    finishedWithError(QStringLiteral("Authentication required"), QHttp::AuthenticationRequired);
  closeConn();
  return false;
}

bool QHttpPrivate::serverWantsClose() const {
  const auto isClose = [this](const char *key) {
    return response.value(QLatin1String(key)).trimmed().toLower() == QLatin1String("close");
  };
  return isClose("proxy-connection") || isClose("connection");
}

// Drops the unread rest of the answer with the old connection. Both the socket and the reader are
// emptied, or leftover bytes would be taken for the start of the next answer. Signals are blocked
// so that this close is not handled as a lost connection.
void QHttpPrivate::resendOnNewConnection() {
  if (socket) {
    setState(QHttp::Closing);
    socket->blockSignals(true);
    socket->readAll();
    socket->close();
    socket->blockSignals(false);
  }
  reader.clear();
  q->_q_slotSendRequest();
}

// Hands one batch of body bytes to the device or to responseData. The body of an answer awaiting a
// resend is dropped, as is data for which no request is pending.
void QHttpPrivate::deliver(const QByteArray &data) {
  if (resendRequest || pending.isEmpty())
    return;
  const int total = contentLength > 0 ? int(contentLength) : 0;
  if (toDevice) {
    if (auto *buf = qobject_cast<QBuffer *>(toDevice))
      growBuffer(buf, data.size());
    const qint64 n = toDevice->write(data);
    // A short write counts as a failure too, because the bytes left over are not kept for another
    // try.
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

// Ends one message. The reader is set to expect a header first, before a resend or the next
// request can bring in new bytes.
void QHttpPrivate::endOfResponse() {
  reader.expectHeader();
  if (resendRequest) {
    q->_q_slotSendRequest();
    return;
  }
  const bool closeWanted =
      hasToken(response.value(QStringLiteral("connection")), QStringLiteral("close"));
  // The connection is kept only if the answer did not ask for a close and the peer is still there.
  if (closeWanted || peerGone || !socket || socket->state() != QAbstractSocket::ConnectedState) {
    closeConn();
  } else {
    setState(QHttp::Connected);
    queueDoFinished();
  }
}
