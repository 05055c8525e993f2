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

class ARCHIV;
class QAuthenticator;
class QIODevice;

// How long a request may go without any sign of the server (bytes sent or
// received, a state change) before it fails. A value above 0 wins; otherwise
// the StartupSettings key "http_idle_timeout" (seconds) is read, and 60 s
// apply when it is not set. The login dialog and the SSL question do not
// count as waiting for the server.
extern int https_idle_timeout_override_ms;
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
  // 0, or -1 with no local file left behind.
  int https_get_file(const char *path, const char *localPath);
  int https_get_file(const char *dir, const char *file, const char *localPath);
  // Into an open device as the body arrives (dataReadProgress reports it);
  // what was written stays there on failure. 0 or -1.
  int https_get_file(const char *dir, const char *file, QIODevice *to);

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
  void wait(bool poll);
  bool responseComplete() const;
  void noteActivity();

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
};

// Terminal-server session: never on this platform.
bool is_citrix_session();
