// Engine object, queue processing, closing and error paths.

#include "net/http/qhttp.h"

#include <QAuthenticator>
#include <QBuffer>
#include <QCoreApplication>
#include <QMetaObject>
#include <QSslSocket>
#include <QTcpSocket>

#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "net/http/qhttp_p.h"
#include "platform/prefault.h"

// A large body buffer is filled page by page as data arrives; asking for
// huge pages saves most of the page faults of filling it. The advice covers
// every page of [data, data + size): given a whole mapping, it leaves the
// mapping in one piece, which a later realloc can still move by remapping.
void qhttpAdviseLargeBuffer(char *data, qint64 size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr qint64 huge = 2 * 1024 * 1024;
  if (size < 2 * huge)
    return;
  static const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
  const quintptr begin = quintptr(data) & ~(page - 1);
  const quintptr end = (quintptr(data) + quintptr(size) + page - 1) & ~(page - 1);
  ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
  Q_UNUSED(data);
  Q_UNUSED(size);
#endif
}

void qhttpAdviseLargeBlock(void *block) {
#if defined(__GLIBC__)
  qhttpAdviseLargeBuffer(static_cast<char *>(block), qint64(malloc_usable_size(block)));
#else
  Q_UNUSED(block);
#endif
}

void qhttpGrowBuffer(QByteArray &buffer, int capacity, bool prefault) {
  if (capacity <= buffer.capacity())
    return;
  const int before = buffer.capacity();
  // realloc: a mapped block moves by remapping its pages, nothing is copied
  // (a small one from the heap is copied, which costs little).
  buffer.reserve(capacity);
  char *data = buffer.data();
  // The advice goes over the whole block that holds the array: advice on a
  // part of a mapping splits it, and realloc cannot remap a split one.
  qhttpAdviseLargeBlock(buffer.data_ptr());
  // The room of an announced body is filled by what follows: faulting it in
  // one call costs far less than a trap per page, and a trap costs what the
  // machine's memory state makes it (with or without a huge page at hand),
  // so the rate no longer swings with what ran before.
  if (prefault && buffer.capacity() - before >= kPrefaultFrom)
    platform::prefault(data + before, size_t(buffer.capacity() - before));
#if defined(__GLIBC__)
  // Blocks below 32 MiB come from the heap, which keeps them resident once
  // freed; when the body moves to a mapped block, give them back, once.
  constexpr int Mapped = 32 * 1024 * 1024;
  if (before < Mapped && capacity >= Mapped)
    ::malloc_trim(0);
#endif
}

// ---- response data queue -------------------------------------------------

qint64 qhttpBodyRoom(qint64 capacity, qint64 needed, qint64 limit) {
  constexpr qint64 MaxRoom = qint64(INT_MAX) - 64; // QByteArray's own bound
  if (capacity >= needed)
    return capacity;
  qint64 room = qMax(needed, qMax(capacity * 4, qint64(64 * 1024)));
  if (limit >= 0)
    room = qMin(room, qMax(needed, limit));
  return qMin(room, MaxRoom);
}

char *QHttpDataQueue::room(qint64 bytes) {
  if (bytes <= 0 || m_blocks.isEmpty() || !m_tailOwned)
    return nullptr;
  QByteArray &tail = m_blocks.last();
  if (tail.capacity() - tail.size() < bytes) {
    if (m_blocks.size() == 1 && m_headOffset > 0) {
      tail.remove(0, m_headOffset); // read already: make room in place
      m_headOffset = 0;
    }
    const qint64 need = qint64(tail.size()) + bytes;
    const qint64 room =
        qhttpBodyRoom(tail.capacity(), need, m_expected < 0 ? -1 : tail.size() + m_expected);
    if (room >= need && room > tail.capacity())
      qhttpGrowBuffer(tail, int(room), m_expected >= 0);
    if (tail.capacity() - tail.size() < bytes)
      return nullptr;
  }
  return tail.data() + tail.size();
}

void QHttpDataQueue::commit(qint64 bytes) {
  QByteArray &tail = m_blocks.last();
  tail.resize(tail.size() + int(bytes));
  m_size += bytes;
  if (m_expected >= 0)
    m_expected = qMax<qint64>(0, m_expected - bytes);
}

void QHttpDataQueue::append(const QByteArray &data) {
  if (data.isEmpty())
    return;
  m_size += data.size();
  const qint64 expected = m_expected;
  if (m_expected >= 0)
    m_expected = qMax<qint64>(0, m_expected - data.size());
  if (m_blocks.size() == 1 && !m_tailOwned) {
    // A second piece: gather both into one block of ours that can grow.
    const QByteArray first = m_blocks.first().mid(m_headOffset);
    const qint64 need = first.size() + data.size();
    const qint64 room = qhttpBodyRoom(0, need, expected < 0 ? -1 : first.size() + expected);
    if (room >= need) {
      QByteArray block;
      block.reserve(int(room));
      block.append(first);
      block.append(data);
      m_blocks.first() = block;
      m_headOffset = 0;
      m_tailOwned = true;
      return;
    }
  }
  if (!m_blocks.isEmpty() && m_tailOwned) {
    QByteArray &tail = m_blocks.last();
    if (tail.capacity() - tail.size() < data.size()) {
      if (m_blocks.size() == 1 && m_headOffset > 0) {
        tail.remove(0, m_headOffset); // read already: make room in place
        m_headOffset = 0;
      }
      const qint64 need = qint64(tail.size()) + data.size();
      const qint64 room =
          qhttpBodyRoom(tail.capacity(), need, expected < 0 ? -1 : tail.size() + expected);
      if (room >= need && room > tail.capacity())
        qhttpGrowBuffer(tail, int(room), expected >= 0);
    }
    if (tail.capacity() - tail.size() >= data.size()) {
      tail.append(data);
      return;
    }
  }
  if (data.size() >= MinBlock) {
    m_blocks.append(data); // shared, no copy
    m_tailOwned = false;
    return;
  }
  QByteArray block;
  block.reserve(MinBlock);
  block.append(data);
  m_blocks.append(block);
  m_tailOwned = true;
}

void QHttpDataQueue::reserve(qint64 bytes) {
  m_expected = bytes;
  bytes = qMin(bytes, kMaxBodyReserve);
  if (bytes <= MinBlock)
    return;
  if (!m_blocks.isEmpty() && m_tailOwned &&
      m_blocks.last().capacity() - m_blocks.last().size() >= bytes)
    return;
  QByteArray block;
  block.reserve(int(bytes));
  m_blocks.append(block);
  m_tailOwned = true;
}

qint64 QHttpDataQueue::read(char *dst, qint64 max) {
  qint64 done = 0;
  while (done < max && !m_blocks.isEmpty()) {
    QByteArray &head = m_blocks.first();
    const qint64 avail = head.size() - m_headOffset;
    const qint64 n = qMin(avail, max - done);
    if (n > 0) {
      std::memcpy(dst + done, head.constData() + m_headOffset, size_t(n));
      done += n;
      m_headOffset += int(n);
    }
    if (m_headOffset >= head.size()) {
      if (m_blocks.size() == 1 && m_tailOwned && head.capacity() > head.size()) {
        // Keep a reserved tail block for what is still to come.
        head.resize(0);
      } else {
        m_blocks.removeFirst();
        if (m_blocks.isEmpty())
          m_tailOwned = false;
      }
      m_headOffset = 0;
    }
  }
  m_size -= done;
  return done;
}

QByteArray QHttpDataQueue::readAll() {
  int nonEmpty = 0;
  for (const QByteArray &b : qAsConst(m_blocks))
    nonEmpty += b.isEmpty() ? 0 : 1;
  if (nonEmpty == 1 && m_headOffset == 0) {
    for (QByteArray &b : m_blocks) {
      if (!b.isEmpty()) {
        QByteArray out;
        out.swap(b);
        clear();
        return out;
      }
    }
  }
  QByteArray out;
  out.resize(int(m_size));
  read(out.data(), out.size());
  clear();
  return out;
}

void QHttpDataQueue::clear() {
  m_blocks.clear();
  m_expected = -1;
  m_headOffset = 0;
  m_size = 0;
  m_tailOwned = false;
}

// ---- private --------------------------------------------------------------

QHttpPrivate::QHttpPrivate(QHttp *owner) : q(owner) {}

QHttpPrivate::~QHttpPrivate() {
  while (!pending.isEmpty())
    delete pending.takeFirst();
  if (socket) {
    QObject::disconnect(socket, nullptr, q, nullptr);
    if (deleteSocket)
      delete socket;
  }
}

void QHttpPrivate::init() {
  errorString = QStringLiteral("Unknown error");
  queueDoFinished();
  post100ContinueTimer.setSingleShot(true);
  QObject::connect(&post100ContinueTimer, &QTimer::timeout, q, &QHttp::_q_continuePost);
}

void QHttpPrivate::setState(int s) {
  state = QHttp::State(s);
  if (s == QHttp::Connecting || s == QHttp::Sending)
    ++connectionGeneration;
  emit q->stateChanged(s);
}

void QHttpPrivate::queueDoFinished() {
  const quint64 t = connectionGeneration;
  QMetaObject::invokeMethod(
      q,
      [this, t] {
        if (t == connectionGeneration)
          q->_q_slotDoFinished();
      },
      Qt::QueuedConnection);
}

void QHttpPrivate::queueSendRequest() {
  const quint64 t = connectionGeneration;
  QHttpRequest *req = pending.isEmpty() ? nullptr : pending.first();
  QMetaObject::invokeMethod(
      q,
      [this, t, req] {
        if (t == connectionGeneration && !pending.isEmpty() && pending.first() == req)
          q->_q_slotSendRequest();
      },
      Qt::QueuedConnection);
}

void QHttpPrivate::queueStartNext() {
  QHttpRequest *req = pending.first();
  QMetaObject::invokeMethod(
      q,
      [this, req] {
        if (!pending.isEmpty() && pending.first() == req && !req->started)
          q->_q_startNextRequest();
      },
      Qt::QueuedConnection);
}

int QHttpPrivate::addRequest(QHttpRequest *req) {
  pending.append(req);
  if (pending.size() == 1)
    queueStartNext();
  return req->id;
}

void QHttpPrivate::finishedWithSuccess() {
  if (pending.isEmpty())
    return;
  QHttpRequest *r = pending.first();
  // A finish step left over from an earlier request must not end one that
  // has not even been sent.
  if (r->finished || !r->started)
    return;
  r->finished = true;
  finishedWithErrorFlag = false;
  emit q->requestFinished(r->id, false);
  if (finishedWithErrorFlag)
    return; // a slot failed or aborted the queue meanwhile
  pending.removeOne(r);
  delete r;
  if (pending.isEmpty())
    emit q->done(false);
  else
    q->_q_startNextRequest();
}

void QHttpPrivate::finishedWithError(const QString &detail, int errorCode) {
  if (pending.isEmpty())
    return;
  finishedWithErrorFlag = true;
  error = QHttp::Error(errorCode);
  errorString = detail;
  QHttpRequest *r = pending.first();
  if (!r->finished) {
    r->finished = true;
    emit q->requestFinished(r->id, true);
  }
  while (!pending.isEmpty())
    delete pending.takeFirst();
  emit q->done(true);
}

void QHttpPrivate::closeConn() {
  if (state == QHttp::Closing || state == QHttp::Unconnected)
    return;
  requestBodyDevice = nullptr;
  setState(QHttp::Closing);
  if (socket && socket->isOpen()) {
    socket->close();
    // A socket that was already down emits no disconnect any more.
    if (socket->state() == QAbstractSocket::UnconnectedState && state == QHttp::Closing)
      queueDoFinished();
  } else {
    queueDoFinished();
  }
}

void QHttpPrivate::setSock(QTcpSocket *sock) {
  if (socket) {
    QObject::disconnect(socket, nullptr, q, nullptr);
    if (deleteSocket)
      delete socket;
  }
  deleteSocket = (sock == nullptr);
  socket = sock;
  if (!socket) {
    if (QSslSocket::supportsSsl())
      socket = new QSslSocket();
    else
      socket = new QTcpSocket();
    // A bounded socket buffer: the peer waits while the engine is busy, so
    // memory stays near the body size, and reads reuse buffers of one size.
    socket->setReadBufferSize(QHttpPrivate::SocketReadBuffer);
  }
  QObject::connect(socket, &QAbstractSocket::connected, q, &QHttp::_q_slotConnected);
  QObject::connect(socket, &QAbstractSocket::disconnected, q, &QHttp::_q_slotClosed);
  QObject::connect(socket, &QIODevice::readyRead, q, &QHttp::_q_slotReadyRead);
  QObject::connect(socket, &QAbstractSocket::errorOccurred, q, &QHttp::_q_slotError);
  QObject::connect(socket, &QIODevice::bytesWritten, q, &QHttp::_q_slotBytesWritten);
  QObject::connect(socket, &QAbstractSocket::proxyAuthenticationRequired, q,
                   &QHttp::proxyAuthenticationRequired);
  if (auto *ssl = qobject_cast<QSslSocket *>(socket)) {
    // The handshake stops at TLS errors until the engine has asked its users
    // (outside this signal) and resumes it.
    ssl->setPauseMode(QAbstractSocket::PauseOnSslErrors);
    QObject::connect(ssl, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), q,
                     [this](const QList<QSslError> &errors) { onSslErrors(errors); });
    QObject::connect(ssl, &QSslSocket::encryptedBytesWritten, q,
                     &QHttp::_q_slotEncryptedBytesWritten);
  }
}

void QHttpPrivate::onSslErrors(const QList<QSslError> &errors) {
  QPointer<QTcpSocket> sock = socket;
  const quint64 t = connectionGeneration;
  QMetaObject::invokeMethod(
      q,
      [this, sock, t, errors] {
        if (!sock || sock != socket || t != connectionGeneration)
          return;
        sslIgnore = false;
        emit q->sslErrors(errors);
        if (!sock || sock != socket || t != connectionGeneration)
          return; // aborted or moved on while asking
        auto *ssl = qobject_cast<QSslSocket *>(sock.data());
        if (sslIgnore && ssl) {
          ssl->ignoreSslErrors();
          ssl->resume();
          return;
        }
        finishedWithError(QStringLiteral("HTTP request failed"), QHttp::UnknownError);
        socket->blockSignals(true);
        socket->abort();
        socket->blockSignals(false);
        requestBodyDevice = nullptr;
        if (state != QHttp::Closing && state != QHttp::Unconnected) {
          setState(QHttp::Closing);
          queueDoFinished();
        }
      },
      Qt::QueuedConnection);
}

// ---- QHttp ----------------------------------------------------------------

QHttp::QHttp(QObject *parent) : QObject(parent), d(new QHttpPrivate(this)) { d->init(); }

QHttp::QHttp(const QString &hostName, quint16 port, QObject *parent)
    : QObject(parent), d(new QHttpPrivate(this)) {
  d->init();
  d->hostName = hostName;
  d->port = port;
}

QHttp::QHttp(const QString &hostName, ConnectionMode mode, quint16 port, QObject *parent)
    : QObject(parent), d(new QHttpPrivate(this)) {
  d->init();
  d->hostName = hostName;
  if (port == 0)
    port = (mode == ConnectionModeHttps) ? 443 : 80;
  d->port = port;
  d->mode = mode;
}

QHttp::~QHttp() {
  // No signals from a dying engine: a derived class's slots are gone already.
  blockSignals(true);
  abort();
  delete d;
}

QHttp::State QHttp::state() const { return d->state; }
QHttp::Error QHttp::error() const { return d->error; }
QString QHttp::errorString() const { return d->errorString; }

int QHttp::currentId() const { return d->pending.isEmpty() ? 0 : d->pending.first()->id; }

QHttpRequestHeader QHttp::currentRequest() const {
  if (!d->pending.isEmpty() && d->pending.first()->hasRequestHeader())
    return d->pending.first()->requestHeader();
  return QHttpRequestHeader();
}

QIODevice *QHttp::currentSourceDevice() const {
  return d->pending.isEmpty() ? nullptr : d->pending.first()->sourceDevice();
}

QIODevice *QHttp::currentDestinationDevice() const {
  return d->pending.isEmpty() ? nullptr : d->pending.first()->destinationDevice();
}

bool QHttp::hasPendingRequests() const { return d->pending.size() > 1; }

void QHttp::clearPendingRequests() {
  while (d->pending.size() > 1)
    delete d->pending.takeLast();
}

QHttpResponseHeader QHttp::lastResponse() const { return d->response; }

qint64 QHttp::bytesAvailable() const { return d->responseData.size(); }

qint64 QHttp::read(char *data, qint64 maxlen) {
  if (data == nullptr && maxlen != 0) {
    qWarning("QHttp::read: Null pointer error");
    return -1;
  }
  if (maxlen <= 0)
    return 0;
  const qint64 n = d->responseData.read(data, qMin(maxlen, d->responseData.size()));
  d->bytesDone += n;
  return n;
}

QByteArray QHttp::readAll() {
  const qint64 n = d->responseData.size();
  QByteArray out = d->responseData.readAll();
  d->bytesDone += n;
  return out;
}

void QHttp::abort() {
  if (d->pending.isEmpty())
    return;
  d->finishedWithError(tr("Request aborted"), Aborted);
  clearPendingRequests();
  if (d->socket) {
    d->socket->blockSignals(true);
    d->socket->abort();
    d->socket->blockSignals(false);
  }
  d->closeConn();
}

void QHttp::ignoreSslErrors() {
  if (auto *ssl = qobject_cast<QSslSocket *>(d->socket)) {
    d->sslIgnore = true;
    ssl->ignoreSslErrors();
  }
}

void QHttp::_q_startNextRequest() {
  if (d->pending.isEmpty())
    return;
  QHttpRequest *r = d->pending.first();
  d->error = NoError;
  d->errorString = QStringLiteral("Unknown error");
  if (d->responseData.size() > 0)
    d->responseData.clear();
  r->started = true;
  emit requestStarted(r->id);
  if (d->pending.isEmpty() || d->pending.first() != r)
    return; // a slot aborted
  r->start(this);
}

void QHttp::_q_slotDoFinished() {
  if (d->state == Unconnected)
    return;
  if (d->state == Connected) {
    d->finishedWithSuccess();
  } else {
    d->setState(Unconnected);
    d->finishedWithSuccess();
  }
}

void QHttp::_q_slotClosed() {
  d->flushQueuedPull();
  if (d->state == Reading || d->state == Sending || d->state == Connecting) {
    d->peerClosed();
    if (d->state == Unconnected || d->state == Connecting)
      return; // reopened for a resend
  }
  d->requestBodyDevice = nullptr;
  if (d->state != Closing && d->state != Unconnected)
    d->setState(Closing);
  if (d->state == Closing)
    d->queueDoFinished();
}

void QHttp::_q_slotError(QAbstractSocket::SocketError err) {
  d->flushQueuedPull();
  d->requestBodyDevice = nullptr;
  if (d->state == Connecting || d->state == Sending || d->state == Reading) {
    switch (err) {
    case QAbstractSocket::ConnectionRefusedError:
      d->finishedWithError(QStringLiteral("Connection refused (or timed out)"), ConnectionRefused);
      break;
    case QAbstractSocket::HostNotFoundError:
      d->finishedWithError(QStringLiteral("Host %1 not found").arg(d->socket->peerName()),
                           HostNotFound);
      break;
    case QAbstractSocket::RemoteHostClosedError:
      d->peerClosed();
      if (d->state == Unconnected || d->state == Connecting)
        return; // reopened for a resend
      break;
    case QAbstractSocket::ProxyAuthenticationRequiredError:
      d->finishedWithError(d->socket->errorString(), ProxyAuthenticationRequired);
      break;
    default:
      d->finishedWithError(QStringLiteral("HTTP request failed"), UnknownError);
      break;
    }
  }
  d->closeConn();
}

// The peer went away while a request was under way.
void QHttpPrivate::peerClosed() {
  if (state == QHttp::Sending && reader.atMessageStart()) {
    if (reconnectAttempts-- > 0) {
      // Lost before any answer: send the same request again on a new
      // connection.
      setState(QHttp::Closing);
      setState(QHttp::Unconnected);
      socket->blockSignals(true);
      socket->abort();
      socket->blockSignals(false);
      queueSendRequest();
      return;
    }
    finishedWithError(QStringLiteral("Server closed connection unexpectedly"),
                      QHttp::UnexpectedClose);
    closeConn();
    return;
  }
  if (state == QHttp::Connecting || state == QHttp::Sending) {
    finishedWithError(QStringLiteral("Server closed connection unexpectedly"),
                      QHttp::UnexpectedClose);
    closeConn();
    return;
  }
  if (state != QHttp::Reading)
    return;
  peerGone = true;
  // Whatever the socket still holds belongs to this response.
  pullSocket();
  readResponse();
  if (state != QHttp::Reading)
    return;
  const QHttpResponseReader::Event ev = reader.finishOnClose();
  if (ev == QHttpResponseReader::Event::Body) {
    deliver(reader.takeBody());
    if (state != QHttp::Reading)
      return;
    reader.finishOnClose();
    endOfResponse();
  } else if (ev == QHttpResponseReader::Event::End) {
    endOfResponse();
  } else if (ev == QHttpResponseReader::Event::Error) {
    if (reader.fault() == QHttpResponseReader::Fault::TruncatedHeader)
      finishedWithError(QStringLiteral("Server closed connection unexpectedly"),
                        QHttp::UnexpectedClose);
    else if (reader.framing() == QHttpResponseReader::Framing::Chunked)
      finishedWithError(QStringLiteral("Invalid HTTP chunked body"), QHttp::WrongContentLength);
    else
      finishedWithError(QStringLiteral("Wrong content length"), QHttp::WrongContentLength);
    closeConn();
  } else {
    // No byte of a response: the request got no answer.
    finishedWithError(QStringLiteral("Server closed connection unexpectedly"),
                      QHttp::UnexpectedClose);
    closeConn();
  }
}

void QHttpPrivate::pullSocket() {
  if (!socket)
    return;
  const qint64 n = socket->bytesAvailable();
  if (n <= 0)
    return;
  // The bytes of a body of announced length that the engine keeps go from
  // the socket straight into the room that holds the body: no copy through
  // an array of their own.
  if (state == QHttp::Reading && !toDevice && !resendRequest && !pending.isEmpty() &&
      reader.framing() == QHttpResponseReader::Framing::Length && reader.inBody() &&
      reader.buffered() == 0 && reader.remaining() > 0) {
    const qint64 take = qMin(n, reader.remaining());
    if (char *to = responseData.room(take)) {
      const qint64 got = socket->read(to, take);
      if (got > 0) {
        responseData.commit(got);
        reader.bodyTaken(got);
        deliveredDirectly = true; // readResponse tells the users
      }
      if (n > take)
        reader.feed(socket->read(n - take));
      return;
    }
  }
  reader.feed(socket->read(n));
}
