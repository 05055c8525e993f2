#include "net/sync_http.h"

#include <QApplication>
#include <QAuthenticator>
#include <QBuffer>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QVariant>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "config/archiv_list.h"
#include "core/config_record.h"
#include "core/gui/tolvar_core.h"
#include "core/gui/tolvar_core_box.h"
#include "core/loader_globals.h"
#include "core/log/logging.h"
#include "core/settings.h"
#include "core/version.h"

int https_idle_timeout_ms() {
  bool ok = false;
  const int seconds = startupSettingSystemWins(QStringLiteral("http_idle_timeout")).toInt(&ok);
  if (ok && seconds > 0 && seconds < INT_MAX / 1000)
    return seconds * 1000;
  return 60000;
}

bool is_citrix_session() { return false; }

namespace {

// Receives a download straight into malloc'd memory, so the finished body is
// handed to the caller without another copy. With a bound it keeps at most
// bound + 1 bytes and drops the rest.
class MallocSink : public QIODevice {
public:
  // Downloads are handed over with an unsigned length and a trailing NUL.
  static constexpr qint64 MaxSize = qint64(INT_MAX) - 1;

  explicit MallocSink(qint64 bound = -1) : m_keep(bound >= 0 ? qMin(bound + 1, MaxSize) : MaxSize) {
    open(QIODevice::WriteOnly);
  }
  ~MallocSink() override { std::free(m_data); }

  void reserve(qint64 bytes) {
    bytes = qMin(qMin(bytes, kMaxBodyReserve), m_keep);
    if (bytes + 1 > m_capacity)
      grow(bytes + 1);
  }
  qint64 size() const override { return m_size; }
  bool isSequential() const override { return true; }
  // More came than the bound lets in.
  bool overflowed() const { return m_dropped; }
  // Hands the buffer over with a NUL after the data; null when out of memory.
  char *take() {
    if (!grow(m_size + 1))
      return nullptr;
    m_data[m_size] = '\0';
    char *out = m_data;
    m_data = nullptr;
    m_size = m_capacity = 0;
    return out;
  }

protected:
  qint64 readData(char *, qint64) override { return -1; }
  qint64 writeData(const char *data, qint64 len) override {
    if (len <= 0)
      return 0;
    const qint64 room = m_keep - m_size;
    if (len > room) {
      if (m_keep < MaxSize) {
        // Beyond the bound: what fits is kept, the rest taken and dropped.
        m_dropped = true;
        if (room > 0)
          writeData(data, room);
        return len;
      }
      return -1;
    }
    if (m_size + len + 1 > m_capacity) {
      qint64 want = qMax(m_size + len + 1, qMin(m_keep + 1, qMax<qint64>(m_capacity * 2, 65536)));
      if (!grow(want))
        return -1;
    }
    std::memcpy(m_data + m_size, data, size_t(len));
    m_size += len;
    return len;
  }

private:
  bool grow(qint64 capacity) {
    if (capacity <= m_capacity)
      return true;
    char *p = static_cast<char *>(std::realloc(m_data, size_t(capacity)));
    if (!p)
      return false;
    m_data = p;
    m_capacity = capacity;
    return true;
  }

  const qint64 m_keep; // bytes kept at most
  char *m_data = nullptr;
  qint64 m_size = 0;
  qint64 m_capacity = 0;
  bool m_dropped = false;
};

// The caller's device behind a gate that opens only for an answer that can
// succeed: an error page never reaches it.
class AnswerGate : public QIODevice {
public:
  explicit AnswerGate(QIODevice *to) : m_to(to) { open(QIODevice::WriteOnly); }
  void setOpen(bool open) { m_open = open; }
  bool isSequential() const override { return true; }

protected:
  qint64 readData(char *, qint64) override { return -1; }
  qint64 writeData(const char *data, qint64 len) override {
    return m_open ? m_to->write(data, len) : len;
  }

private:
  QIODevice *m_to;
  bool m_open = false;
};

char *copyWithNul(const QByteArray &data) {
  char *out = new char[size_t(data.size()) + 2];
  std::memcpy(out, data.constData(), size_t(data.size()));
  out[data.size()] = '\0';
  out[data.size() + 1] = '\0';
  return out;
}

// The server's challenge names no scheme stronger than Basic (the engine
// answers the strongest one it is offered).
bool onlyBasicOffered(const QHttpResponseHeader &response) {
  bool basic = false;
  for (const auto &pair : response.values()) {
    if (pair.first.compare(QLatin1String("www-authenticate"), Qt::CaseInsensitive) != 0)
      continue;
    const QString value = pair.second.toLower();
    if (value.startsWith(QLatin1String("digest")) || value.startsWith(QLatin1String("ntlm")))
      return false;
    basic = basic || value.startsWith(QLatin1String("basic"));
  }
  return basic;
}

QString joinPath(const char *dir, const char *file) {
  return QString::fromUtf8(dir) + QLatin1Char('/') + QString::fromUtf8(file);
}

} // namespace

SyncHTTP::SyncHTTP(ARCHIV *archiv, QObject *parent) : QHttp(parent) {
  if (archiv)
    QHttp::setHost(archiv->dns_name,
                   archiv->protocol == 1 ? ConnectionModeHttps : ConnectionModeHttp,
                   quint16(archiv->port > 0 && archiv->port < 65536 ? archiv->port : 0));
  else
    log_message("SyncHTTP::SyncHTTP archiv is a null pointer!\n");

  connect(this, SIGNAL(requestFinished(int, bool)), this, SLOT(finished(int, bool)));
  connect(this, SIGNAL(done(bool)), this, SLOT(done_received(bool)));
  connect(this, SIGNAL(sslErrors(const QList<QSslError> &)), this,
          SLOT(errorhandler(const QList<QSslError> &)));
  connect(&pollTimer, SIGNAL(timeout()), this, SLOT(timer_received()));
  connect(this, SIGNAL(authenticationRequired(QString, quint16, QAuthenticator *)), this,
          SLOT(update_authentication_data(QString, quint16, QAuthenticator *)));

  // Any sign of the server keeps the request alive.
  connect(this, &QHttp::stateChanged, this, [this](int s) {
    noteActivity();
    if (s == Reading)
      answerSeen = true;
  });
  connect(this, &QHttp::dataSendProgress, this, [this](int done, int) {
    noteActivity();
    pace.count(done - bytesSent);
    bytesSent = qMax<qint64>(bytesSent, done);
  });
  connect(this, &QHttp::dataReadProgress, this, [this](int done, int) {
    noteActivity();
    pace.count(done - bytesReceived);
    bytesReceived = done;
    auto *sink = static_cast<MallocSink *>(limitedSink);
    if (sink && sink->overflowed()) {
      // Enough to tell that it is too long; the rest is not read. Not from
      // within the engine's own read, and only this call's request.
      limitedSink = nullptr;
      const quint64 call = callNumber;
      QMetaObject::invokeMethod(
          this,
          [this, call] {
            if (call == callNumber)
              QHttp::abort();
          },
          Qt::QueuedConnection);
    }
  });
  connect(this, &QHttp::responseHeaderReceived, this, [this](const QHttpResponseHeader &resp) {
    noteActivity();
    headerSeen = true;
    QIODevice *to = currentDestinationDevice();
    if (auto *sink = dynamic_cast<MallocSink *>(to))
      if (resp.hasContentLength())
        sink->reserve(resp.contentLength());
    if (auto *gate = dynamic_cast<AnswerGate *>(to))
      gate->setOpen(resp.statusCode() >= 200 && resp.statusCode() < 300);
  });

  idleLimitMs = https_idle_timeout_ms();
}

SyncHTTP::~SyncHTTP() {
  // The engine's destructor aborts what is still queued; nothing of that may
  // reach this object's slots or anybody else once this part is gone.
  pollTimer.stop();
  disconnect(this, nullptr, this, nullptr);
  blockSignals(true);
  if (eventLoop.isRunning())
    eventLoop.exit(0);
}

bool SyncHTTP::ensure_credentials() {
  TolvarCore *core = TolvarCore::instance();
  if (!core)
    return false;
  return core->update_https_authentication_data(false);
}

void SyncHTTP::noteActivity() {
  if (idleClock.isValid())
    idleClock.restart();
}

bool SyncHTTP::send(Method method, const QString &path, const QByteArray *body,
                    QIODevice *bodyDevice, QIODevice *to) {
  const bool needsLogin = !(method == Method::Get && path.startsWith(QLatin1String("/loadsig?")));
  if (needsLogin && !ensure_credentials())
    return false;

  for (int round = 0;; ++round) {
    queue(method, path, body, bodyDevice, to, round > 0);
    wait(true);
    // The user changed the way out while asked: once more that way (each
    // round asked the user, so this ends with the user).
    if (!reroute || round >= 4)
      break;
    qWarning("SyncHTTP::send %s again, as the login dialog gave it\n", qPrintable(path));
  }
  return true;
}

void SyncHTTP::queue(Method method, const QString &path, const QByteArray *body,
                     QIODevice *bodyDevice, QIODevice *to, bool again) {
  ++callNumber;
  currentMethod = method;
  isGet = method == Method::Get;
  result = false;
  lastStatus = 0;
  headerSeen = false;
  answerSeen = false;
  bytesReceived = 0;
  bytesSent = 0;
  reroute = false;
  sentRoute = route();
  resendable = bodyDevice == nullptr; // a device body is read once
  closingPolls = 0;
  completedWhileClosing = false;
  stalled = false;
  storedLoginOffered = false;
  sentBasicLogin = false;

  const char *verb = method == Method::Get ? "GET" : method == Method::Head ? "HEAD" : "POST";
  if (cfg::https_immer_mit_username) {
    QHttpRequestHeader header(QString::fromLatin1(verb), path, 1, 1);
    header.setValue(QStringLiteral("Host"),
                    servername.isNull() ? QString() : QString::fromLocal8Bit(servername));
    sentBasicLogin = !https_login_user.isEmpty();
    if (sentBasicLogin)
      header.setValue(
          QStringLiteral("Authorization"),
          QStringLiteral("Basic ") +
              QString::fromLatin1(
                  (https_login_user.toUtf8() + ':' + https_login_password.toUtf8()).toBase64()));
    if (body)
      currentId = QHttp::request(header, *body, to);
    else
      currentId = QHttp::request(header, bodyDevice, to);
  } else {
    if (!https_login_user.isEmpty())
      QHttp::setUser(https_login_user, https_login_password);
    if (!https_proxy_host.isEmpty())
      QHttp::setProxy(https_proxy_host, https_proxy_port, https_proxy_user, https_proxy_password);
    else if (again)
      QHttp::setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy)); // not the one given before
    if (method == Method::Get)
      currentId = QHttp::get(path, to);
    else if (method == Method::Head)
      currentId = QHttp::head(path);
    else if (body)
      currentId = QHttp::post(path, *body, to);
    else
      currentId = QHttp::post(path, bodyDevice, to);
  }
}

QString SyncHTTP::route() const {
  if (cfg::https_immer_mit_username)
    return QStringLiteral("direct");
  return QStringLiteral("proxy %1:%2 %3 %4")
      .arg(https_proxy_host)
      .arg(https_proxy_port)
      .arg(https_proxy_user, https_proxy_password);
}

void SyncHTTP::rerouteIfChanged() {
  if (route() == sentRoute || reroute || !resendable)
    return;
  // The engine would send it again on the connection it has, through the
  // old proxy or none; nothing more goes that way.
  reroute = true;
  QHttp::abort();
}

void SyncHTTP::wait(bool poll) {
  Q_UNUSED(poll);
  // Every wait polls: GETs for the stop flag and a stuck close, all of them
  // for a server that has gone silent.
  idleClock.start();
  tickClock.start();
  activeMs = 0;
  pace.start(0, transferDeadlineMs);
  pollTimer.start(1000);
  eventLoop.exec(QEventLoop::ExcludeUserInputEvents);
  pollTimer.stop();
  idleClock.invalidate();
}

bool SyncHTTP::responseComplete() const {
  if (!headerSeen)
    return false;
  const QHttpResponseHeader resp = lastResponse();
  if (!resp.hasContentLength())
    return true; // delimited by the close that is under way
  return bytesReceived >= qint64(resp.contentLength());
}

bool SyncHTTP::sendForSuccess(Method method, const QString &path, const QByteArray *body,
                              QIODevice *bodyDevice, QIODevice *to) {
  if (!send(method, path, body, bodyDevice, to))
    return false;
  if (!result)
    return false;
  if (TolvarCore *core = TolvarCore::instance())
    core->https_request_succeeded();
  return true;
}

bool SyncHTTP::get(const QString &path, QIODevice *to) {
  return sendForSuccess(Method::Get, path, nullptr, nullptr, to);
}

bool SyncHTTP::get_with_data(const QString &path, QIODevice *data, QIODevice *to) {
  // A GET with a body in direct mode; through a proxy it goes as a POST.
  const Method m = cfg::https_immer_mit_username ? Method::Get : Method::Post;
  return sendForSuccess(m, path, nullptr, data, to);
}

unsigned SyncHTTP::head(const QString &path) {
  if (!send(Method::Head, path, nullptr, nullptr, nullptr))
    return 0;
  // A failed request (an error page, no answer) has no file size to tell.
  if (!result || !headerSeen)
    return 0;
  const QHttpResponseHeader resp = lastResponse();
  return resp.hasContentLength() ? resp.contentLength() : 0;
}

unsigned SyncHTTP::head(const QString &dir, const QString &file) {
  return head(dir + QLatin1Char('/') + file);
}

bool SyncHTTP::post(const QString &path, const QByteArray &data, QIODevice *to) {
  return sendForSuccess(Method::Post, path, &data, nullptr, to);
}

char *SyncHTTP::https_get_file_in_memory(const char *path, unsigned *length) {
  return getInMemory(path, length, -1);
}

char *SyncHTTP::https_get_file_in_memory(const char *path, unsigned *length, unsigned maxBytes) {
  return getInMemory(path, length, maxBytes);
}

char *SyncHTTP::getInMemory(const char *path, unsigned *length, qint64 maxBytes) {
  if (refusedBefore) {
    qWarning("SyncHTTP:https_get_file_in_memory connection was previously refused, exit\n");
    return nullptr;
  }
  MallocSink sink(maxBytes);
  limitedSink = maxBytes >= 0 ? &sink : nullptr;
  const bool sent = send(Method::Get, QString::fromUtf8(path), nullptr, nullptr, &sink);
  limitedSink = nullptr;
  // Cut at the bound: the answer was good as far as it was read.
  const bool cut = sent && sink.overflowed() && lastStatus >= 200 && lastStatus < 300;
  if (sent && (result || cut)) {
    if (TolvarCore *core = TolvarCore::instance())
      core->https_request_succeeded();
    const qint64 n = sink.size();
    char *out = sink.take();
    if (!out) {
      *length = 0;
      return nullptr;
    }
    *length = unsigned(n);
    return out;
  }
  if (error() == ConnectionRefused)
    refusedBefore = true;
  qWarning("SyncHTTP:https_get_file_in_memory %s, status==false, laenge %d, error %s\n", path,
           int(sink.size()), qPrintable(errorString()));
  if (sink.size() > 0 || abortedWhileClosing) {
    abortedWhileClosing = false;
    *length = 0;
  }
  return nullptr;
}

char *SyncHTTP::https_get_file_in_memory(const char *dir, const char *file, unsigned *length) {
  if (!dir || !file)
    return nullptr;
  *length = 0;
  return https_get_file_in_memory(joinPath(dir, file).toUtf8().constData(), length);
}

char *SyncHTTP::https_get_file_in_memory(const char *dir, const char *file, unsigned *length,
                                         unsigned maxBytes) {
  if (!dir || !file)
    return nullptr;
  *length = 0;
  return https_get_file_in_memory(joinPath(dir, file).toUtf8().constData(), length, maxBytes);
}

int SyncHTTP::https_get_file(const char *path, const char *localPath) {
  if (refusedBefore) {
    qWarning("SyncHTTP:https_get_file: connection was previously refused, exit\n");
    return -1;
  }
  QFile file(QString::fromUtf8(localPath));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    qWarning("SyncHTTP:https_get_file: Can't open %s, exit\n", localPath);
    return -1;
  }
  if (get(QString::fromUtf8(path), &file)) {
    file.close();
    if (file.error() == QFileDevice::NoError)
      return 0;
  }
  if (error() == ConnectionRefused)
    refusedBefore = true;
  qWarning("SyncHTTP:https_get_file %s, status==false, laenge %d, error %s -> unlink\n", path,
           int(file.size()), qPrintable(errorString()));
  abortedWhileClosing = false;
  file.close();
  file.remove();
  return -1;
}

int SyncHTTP::https_get_file(const char *dir, const char *file, const char *localPath) {
  if (!dir || !file)
    return -1;
  return https_get_file(joinPath(dir, file).toUtf8().constData(), localPath);
}

int SyncHTTP::https_get_file(const char *dir, const char *file, QIODevice *to) {
  if (!dir || !file || !to)
    return -1;
  if (refusedBefore) {
    qWarning("SyncHTTP:https_get_file_in_memory connection was previously refused, exit\n");
    return -1;
  }
  const QByteArray path = joinPath(dir, file).toUtf8();
  AnswerGate gate(to);
  if (get(QString::fromUtf8(path), &gate))
    return 0;
  if (error() == ConnectionRefused)
    refusedBefore = true;
  qWarning("SyncHTTP:https_get_file_in_memory %s, status==false, laenge %d, error %s\n",
           path.constData(), int(bytesReceived), qPrintable(errorString()));
  abortedWhileClosing = false;
  return -1;
}

char *SyncHTTP::anfrage(const char *request, int *length) {
  if (!ensure_credentials())
    return nullptr;
  QByteArray body;
  if (cfg::yubikey && !https_yubikey_code.isEmpty()) {
    body = "yubikey=" + https_yubikey_code.toLatin1() + '&' + request;
  } else {
    if (cfg::yubikey)
      qWarning("SyncHTTP:anfrage Anfrage ohne Yubikey\n");
    body = request;
  }
  body += "&version=";
  body += loader_version;

  ARCHIV *current = archivList.current;
  QBuffer answer;
  answer.open(QIODevice::WriteOnly);
  if (current && post(current->cgidbsrv_path, body, &answer)) {
    *length = answer.data().size();
    return copyWithNul(answer.data());
  }
  // The server refused the one-time code: the next call asks for a new login.
  if (answer.data().contains("yubikey"))
    https_login_password.clear();
  *length = 0;
  return nullptr;
}

char *SyncHTTP::anfrage(const QString &request, int *length) {
  return anfrage(request.toLatin1().constData(), length);
}

char *SyncHTTP::admincgi(const char *body, int *length) {
  if (!ensure_credentials()) {
    *length = 0;
    return nullptr;
  }
  QBuffer answer;
  answer.open(QIODevice::WriteOnly);
  if (post(QStringLiteral("/cgi-bin/admincgi"), QByteArray(body ? body : ""), &answer)) {
    *length = answer.data().size();
    return copyWithNul(answer.data());
  }
  *length = 0;
  return nullptr;
}

QByteArray SyncHTTP::dcmdump_query(const char *text, bool xml) {
  if (!text || !*text || https_login_user.isEmpty() || https_login_password.isEmpty())
    return QByteArray();
  ARCHIV *current = archivList.current;
  if (!current)
    return QByteArray();
  QByteArray body = "query=3002";
  body += xml ? "&dcmdumpXml=" : "&dcmdump=";
  body += text;
  QBuffer answer;
  answer.open(QIODevice::WriteOnly);
  post(current->cgidbsrv_path, body, &answer);
  return answer.data();
}

int SyncHTTP::change_own_password(const QByteArray &newPassword) {
  if (https_login_user.isEmpty() || https_login_password.isEmpty())
    return -1;
  // Form-encoded, so "&", "=" or "+" in a password stay part of its value.
  QByteArray body = "change_own_password=nix";
  body += "&Altes+Passwort=";
  body += https_login_password.toUtf8().toPercentEncoding();
  body += "&Neues+Passwort=";
  body += newPassword.toPercentEncoding();
  if (!post(QStringLiteral("/pacs"), body, nullptr))
    return -1;
  https_login_password =
      newPassword.isNull() ? QString() : QString::fromUtf8(newPassword.constData());
  note_login_secrets();
  return 0;
}

int SyncHTTP::close() {
  if (state() == Connected) {
    currentMethod = Method::Close;
    isGet = false;
    headerSeen = false;
    currentId = QHttp::close();
    wait(false);
  }
  return 0;
}

void SyncHTTP::done_received(bool) { eventLoop.exit(0); }

void SyncHTTP::timer_received() {
  if (isGet) {
    if (state() == Closing) {
      // Closing normally takes one pass of the event loop. Only a close that
      // is still under way at the next poll is stuck; a body that arrived
      // whole is then kept.
      if (++closingPolls >= 2) {
        if (responseComplete())
          completedWhileClosing = true;
        else
          abortedWhileClosing = true;
        QHttp::abort();
      }
      return;
    }
    closingPolls = 0;
    if (stop_flag) {
      abortedWhileClosing = false;
      QHttp::abort();
      return;
    }
  }
  const qint64 step = tickClock.isValid() ? tickClock.restart() : 0;
  if (askingUser > 0 || !idleClock.isValid()) {
    noteActivity();
    return;
  }
  if (idleClock.elapsed() >= idleLimitMs) {
    stalled = true;
    qWarning("SyncHTTP::timer_received no answer from the server for %d s, abort\n",
             idleLimitMs / 1000);
    QHttp::abort();
    return;
  }
  activeMs += step;
  switch (pace.check(activeMs)) {
  case net::TransferPace::TooSlow:
    stalled = true;
    qWarning("SyncHTTP::timer_received fewer than %d bytes in %d s, abort\n", net::kLowSpeedBytes,
             net::kLowSpeedWindowMs / 1000);
    QHttp::abort();
    break;
  case net::TransferPace::PastDeadline:
    stalled = true;
    qWarning("SyncHTTP::timer_received not done after %d s, abort\n", transferDeadlineMs / 1000);
    QHttp::abort();
    break;
  default:
    break;
  }
}

void SyncHTTP::finished(int idx, bool err) {
  if (idx != currentId)
    return;
  if (error() == ConnectionRefused)
    refusedBefore = true;
  const int answered = answerSeen ? lastResponse().statusCode() : 0;
  if (headerSeen)
    lastStatus = lastResponse().statusCode();
  else if ((error() == AuthenticationRequired || error() == ProxyAuthenticationRequired) &&
           (answered == 401 || answered == 407))
    lastStatus = answered; // the challenge that came, whichever scheme it named
  else if (error() == AuthenticationRequired)
    lastStatus = 401;
  else if (error() == ProxyAuthenticationRequired)
    lastStatus = 407;
  else
    lastStatus = 0;
  result = !err || completedWhileClosing;
  if (lastStatus >= 400) {
    qWarning("SyncHTTP::finished Error, http status code %d\n", lastStatus);
    result = false;
  } else if (result && (currentMethod == Method::Get || currentMethod == Method::Post)) {
    // No answer at all, or an answer that points elsewhere, carries no file.
    const bool redirect = lastStatus >= 300 && lastStatus < 400 && lastStatus != 304;
    if (lastStatus == 0 || (redirect && currentMethod == Method::Get)) {
      qWarning("SyncHTTP::finished Error, http status code %d\n", lastStatus);
      result = false;
    }
  }
}

void SyncHTTP::fill_authenticator(QAuthenticator *) {
  qFatal("SyncHTTP::fill_authenticator gestartet with hostname %s\n",
         qPrintable(archivList.current ? archivList.current->dns_name : QString()));
}

void SyncHTTP::errorhandler(const QList<QSslError> &errors) {
  QStringList texts;
  bool dateOnly = !errors.isEmpty();
  for (const QSslError &e : errors) {
    texts << e.errorString();
    if (e.error() != QSslError::CertificateNotYetValid &&
        e.error() != QSslError::CertificateExpired)
      dateOnly = false;
  }
  for (const QString &t : qAsConst(texts))
    qWarning("SyncHTTP::errorhandler SSL error: %s\n", qPrintable(t));

  if (!cfg::check_ssl_errors) {
    QHttp::ignoreSslErrors();
    return;
  }
  QPointer<SyncHTTP> self(this);
  ++askingUser;
  const QString text =
      tr("One or more SSL errors has occurred:\n\n%1").arg(texts.join(QLatin1Char('\n')));
  int answer = 0;
  if (QCoreApplication::instance() && QThread::currentThread() == qApp->thread()) {
    QMessageBox box(QMessageBox::Warning, tr("HTTP"), text,
                    dateOnly ? (QMessageBox::Ignore | QMessageBox::Abort) : QMessageBox::Ok,
                    main_widget());
    box.setTextFormat(Qt::PlainText);
    // Return and Escape refuse: only a deliberate Ignore trusts the server.
    const QMessageBox::StandardButton safe = dateOnly ? QMessageBox::Abort : QMessageBox::Ok;
    box.setDefaultButton(safe);
    box.setEscapeButton(safe);
    answer = box.exec();
  } else {
    // Widgets belong to the GUI thread; from elsewhere the central object asks.
    const int safe = QMessageBox::Default | QMessageBox::Escape;
    answer = dateOnly ? message_box(2, text, QMessageBox::Ignore, QMessageBox::Abort | safe)
                      : message_box(2, text, QMessageBox::Ok | safe);
  }
  if (!self)
    return; // the client went away while the question was open
  --askingUser;
  noteActivity();
  tickClock.restart();
  if (answer == QMessageBox::Ignore)
    QHttp::ignoreSslErrors();
}

void SyncHTTP::update_authentication_data(const QString &hostname, quint16 port,
                                          QAuthenticator *authenticator) {
  TolvarCore *core = TolvarCore::instance();
  if (!core)
    return;
  // A challenge the engine could not answer yet (Digest after the Basic line
  // that goes with the first request) takes the stored login first; only a
  // login that the server has refused goes to the user. A Basic challenge to
  // a request that already carried the login refused it: sending it again
  // would only count twice against the account.
  const bool refusedAsSent = sentBasicLogin && onlyBasicOffered(lastResponse());
  if (authenticator && !storedLoginOffered && !refusedAsSent && authenticator->user().isEmpty() &&
      authenticator->password().isEmpty() && !https_login_user.isEmpty() &&
      !https_login_password.isEmpty()) {
    storedLoginOffered = true;
    authenticator->setUser(https_login_user);
    authenticator->setPassword(https_login_password);
    return;
  }
  storedLoginOffered = true;
  QPointer<SyncHTTP> self(this);
  ++askingUser;
  core->https_authentication_data_required(hostname, port, authenticator);
  if (!self)
    return; // freed while the login dialog ran
  --askingUser;
  noteActivity();
  tickClock.restart();
  rerouteIfChanged();
}

void SyncHTTP::abort() { QHttp::abort(); }
