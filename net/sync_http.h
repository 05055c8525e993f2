#pragma once

// Blocking HTTP(S) calls for a web archive. Each call queues one request on
// the engine and waits in a local event loop (user input excluded) until the
// engine is done with everything queued on this object. Credentials come
// from TolvarCore, which asks the user when none are known.

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QList>
#include <QSslError>
#include <QString>
#include <QTimer>

#include "net/http/qhttp.h"
#include "net/transfer_pace.h"

class ARCHIV;
class QAuthenticator;
class QIODevice;

// How long a request may go without any sign of the server (bytes sent or
// received, a state change) before it fails: the StartupSettings key
// "http_idle_timeout" (seconds), 60 s when it is not set. The login dialog
// and the SSL question do not count as waiting for the server.
int https_idle_timeout_ms();

class SyncHTTP : public QHttp {
  Q_OBJECT
public:
  // A null archive leaves the host unset (every request then fails).
  explicit SyncHTTP(ARCHIV *archiv, QObject *parent = nullptr);
  ~SyncHTTP() override;

  // A login and password are known, after the login dialog if need be.
  bool ensure_credentials();

  bool get(const QString &path, QIODevice *to);
  bool get_with_data(const QString &path, QIODevice *data, QIODevice *to);
  // Content length of the answer; 0 when there is none.
  unsigned head(const QString &path);
  unsigned head(const QString &dir, const QString &file);
  bool post(const QString &path, const QByteArray &data, QIODevice *to);

  // Buffers end with a NUL after `*length` bytes; released with free().
  char *https_get_file_in_memory(const char *path, unsigned *length);
  char *https_get_file_in_memory(const char *dir, const char *file, unsigned *length);
  // For a file that is at most maxBytes long: a longer answer is not read to
  // its end. Its first maxBytes + 1 bytes come back (so the caller sees that
  // it is too long) and the connection is closed; lastResponse() tells the
  // length the server announced, if any.
  char *https_get_file_in_memory(const char *path, unsigned *length, unsigned maxBytes);
  char *https_get_file_in_memory(const char *dir, const char *file, unsigned *length,
                                 unsigned maxBytes);
  // 0, or -1 with no local file left behind.
  int https_get_file(const char *path, const char *localPath);
  int https_get_file(const char *dir, const char *file, const char *localPath);
  // Into an open device as the body arrives (dataReadProgress reports it);
  // what was written stays there on failure. It stands in for
  // https_get_file_in_memory where the file need not be held whole, and
  // reports a failure with its texts; the body of an answer that cannot
  // succeed (an error page) never reaches the device. 0 or -1.
  int https_get_file(const char *dir, const char *file, QIODevice *to);

  // Every request keeps to the low-speed limit of net/transfer_pace.h; this
  // deadline for each whole request (ms, 0 none) comes on top. Time with the
  // login dialog or the SSL question open does not count.
  void setTransferDeadline(int ms) { transferDeadlineMs = ms; }
  // The idle bound of this object's requests (ms); https_idle_timeout_ms()
  // until set.
  void setIdleLimit(int ms) { idleLimitMs = ms; }

  // Server-side requests; buffers released with delete[].
  char *anfrage(const char *request, int *length);
  char *anfrage(const QString &request, int *length);
  char *admincgi(const char *body, int *length);
  QByteArray dcmdump_query(const char *text, bool xml);
  // 0 when the server took the new password (it is then the stored one).
  int change_own_password(const QByteArray &newPassword);
  int close();

  // What the last call saw (for callers that report details).
  int lastStatusCode() const { return lastStatus; }
  bool lastCallSucceeded() const { return result; }
  bool wasRefusedBefore() const { return refusedBefore; }

public slots:
  void done_received(bool err);
  void timer_received();
  void finished(int idx, bool err);
  void fill_authenticator(QAuthenticator *authenticator);
  void errorhandler(const QList<QSslError> &errors);
  void update_authentication_data(const QString &hostname, quint16 port,
                                  QAuthenticator *authenticator);
  void abort();

private:
  enum class Method { Get, Head, Post, Close };
  // Queues one request and waits for the engine; false when nothing was sent.
  bool send(Method method, const QString &path, const QByteArray *body, QIODevice *bodyDevice,
            QIODevice *to);
  // send() that counts only a successful answer, which the central object hears of.
  bool sendForSuccess(Method method, const QString &path, const QByteArray *body,
                      QIODevice *bodyDevice, QIODevice *to);
  void queue(Method method, const QString &path, const QByteArray *body, QIODevice *bodyDevice,
             QIODevice *to, bool again);
  void wait(bool poll);
  bool responseComplete() const;
  void noteActivity();
  char *getInMemory(const char *path, unsigned *length, qint64 maxBytes);
  // The way a request goes out (direct or proxy, which proxy), as the login
  // globals give it now.
  QString route() const;
  // After the user was asked: the request in flight was sent another way
  // than the user has just given, so it is sent again that way.
  void rerouteIfChanged();

  bool refusedBefore = false;
  int lastStatus = 0;
  int currentId = -1;
  bool abortedWhileClosing = false;
  QTimer pollTimer;
  bool result = false;
  QEventLoop eventLoop;

  // Per call.
  Method currentMethod = Method::Get;
  bool isGet = false;
  bool headerSeen = false;  // a final response header came for this call
  bool answerSeen = false;  // this call read at least the start of an answer
  qint64 bytesReceived = 0; // body bytes delivered to the destination
  int closingPolls = 0;     // polls in a row that found the engine closing
  bool completedWhileClosing = false;
  bool stalled = false;
  bool storedLoginOffered = false; // the stored login went to a challenge
  bool sentBasicLogin = false;     // the request itself carried the stored login as Basic
  int askingUser = 0;              // login dialog or SSL question open
  QElapsedTimer idleClock;
  int idleLimitMs = 60000;
  net::TransferPace pace;
  QElapsedTimer tickClock; // since the last poll
  qint64 activeMs = 0;     // of this wait, without the time the user was asked
  qint64 bytesSent = 0;    // request bytes of this call, for the pace
  int transferDeadlineMs = 0;
  QString sentRoute;                // route() when the request went out
  bool reroute = false;             // send the request again, the way the user just gave
  bool resendable = true;           // the request can go out again as it is
  quint64 callNumber = 0;           // requests queued so far
  QIODevice *limitedSink = nullptr; // the in-memory sink with a bound, while it fills
};

// Terminal-server session: never on this platform.
bool is_citrix_session();
