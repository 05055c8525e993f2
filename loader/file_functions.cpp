/*
 * Routes each request by the archive that is current at that moment: web_archive() gives the
 * archive for a SyncHTTP, or null for an FClient, and either client lives for one call only. The
 * downloads and the size query are the base; sync_remote_file combines them with a look at the
 * local file, and its path form splits the path and calls the other. wait_for_server_load concerns
 * the file server alone.
 */
#include "loader/file_functions.h"

#include "config/archiv_list.h"
#include "net/fclient.h"
#include "net/sync_http.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QLocale>
#include <QString>
#include <QThread>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The archive whose web client takes the call, or null for the file server.
ARCHIV *web_archive() {
  ARCHIV *a = archivList.current;
  return a && a->isWeb() ? a : nullptr;
}

// A negative count becomes 0 instead of wrapping round to a huge unsigned length.
unsigned to_length(int n) { return n > 0 ? unsigned(n) : 0u; }

// A file-server client that reports its packets and lets the GUI repaint
// between them (a blocking transfer runs no event loop otherwise).
class ReportingClient : public FClient {
public:
  explicit ReportingClient(const RemoteProgress &report) : report_(report) {}
  void setTotal(int total) override { total_ = total; }
  qint64 total() const { return total_; }
  void progress(int done) override {
    // Without a callback the events below are not handled either, so a silent transfer runs no
    // event loop.
    if (!report_ || done <= 0)
      return;
    report_(done, total_);
    // The clock is invalid at the first packet, so events are handled at once and then at most
    // every 40 ms. User input stays queued, so no click can start another action in the middle of
    // the transfer.
    if (!clock_.isValid() || clock_.elapsed() >= 40) {
      clock_.start();
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    }
  }

private:
  // A reference, not a copy: the callback must outlive the client. The bounded fetch below
  // therefore passes a named empty one and not a temporary.
  const RemoteProgress &report_;
  qint64 total_ = 0;
  QElapsedTimer clock_;
};

} // namespace

char *get_remote_file_in_memory(const char *path, unsigned *length) {
  if (ARCHIV *a = web_archive()) {
    unsigned ignored = 0;
    return path ? SyncHTTP(a).https_get_file_in_memory(path, length ? length : &ignored) : nullptr;
  }
  FClient client;
  int n = 0;
  char *buffer = client.get_file_in_memory(path, &n);
  if (length)
    *length = buffer ? to_length(n) : 0u;
  return buffer;
}

char *get_remote_file_in_memory(const char *dir, const char *file, unsigned *length) {
  if (ARCHIV *a = web_archive()) {
    if (!dir || !file)
      return nullptr;
    unsigned ignored = 0;
    return SyncHTTP(a).https_get_file_in_memory(dir, file, length ? length : &ignored);
  }
  FClient client;
  int n = 0;
  char *buffer = client.get_file_in_memory(dir, file, &n);
  if (length)
    *length = buffer ? to_length(n) : 0u;
  return buffer;
}

char *get_remote_file_in_memory(const char *dir, const char *file, unsigned *length,
                                unsigned max_bytes, qint64 *announced) {
  unsigned ignored = 0;
  if (!length)
    length = &ignored;
  // Set before the first return, so that every failure leaves -1 here.
  if (announced)
    *announced = -1;
  // Stays one below INT_MAX because up to bound + 1 bytes may come back and that count must still
  // fit an int: a max_bytes of 4294967295 gives 2147483646.
  const int bound = int(qMin<unsigned>(max_bytes, INT_MAX - 1));
  if (ARCHIV *a = web_archive()) {
    if (!dir || !file)
      return nullptr;
    SyncHTTP http(a);
    http.setTransferDeadline(kSmallFileDeadlineMs);
    char *data = http.https_get_file_in_memory(dir, file, length, unsigned(bound));
    // Without a length in the answer `announced` keeps its -1, which differs from an announced 0.
    const QHttpResponseHeader answer = http.lastResponse();
    if (data && announced && answer.hasContentLength())
      *announced = qint64(answer.contentLength());
    return data;
  }
  const RemoteProgress none;
  ReportingClient client(none);
  client.transferDeadlineMs = kSmallFileDeadlineMs;
  int n = 0;
  char *buffer = client.get_file_in_memory(dir, file, &n, bound);
  *length = buffer ? to_length(n) : 0u;
  if (buffer && announced)
    *announced = client.total();
  return buffer;
}

int get_remote_file(const char *dir, const char *file, const char *local_path) {
  if (ARCHIV *a = web_archive())
    return local_path ? SyncHTTP(a).https_get_file(dir, file, local_path) : -1;
  FClient client;
  return client.get_file(dir, file, local_path);
}

int get_remote_file(const char *dir, const char *file, QIODevice *to,
                    const RemoteProgress &progress) {
  if (!to)
    return -1;
  if (ARCHIV *a = web_archive()) {
    SyncHTTP http(a);
    // The lambda holds `progress` by reference; that is sound because the connection ends with
    // `http`, before this function returns.
    if (progress)
      QObject::connect(&http, &QHttp::dataReadProgress, [&progress](int done, int total) {
        if (done > 0)
          progress(done, total > 0 ? total : 0);
      });
    return http.https_get_file(dir, file, to);
  }
  ReportingClient client(progress);
  return client.get_file(dir, file, to);
}

int remote_file_size(const char *dir, const char *file) {
  if (ARCHIV *a = web_archive()) {
    SyncHTTP http(a);
    // A size beyond INT_MAX is reported as INT_MAX, since negative results are kept for failures.
    const unsigned size = http.head(dir ? QString::fromUtf8(dir) : QString(),
                                    file ? QString::fromUtf8(file) : QString());
    // A failed request has no size to tell.
    return http.lastCallSucceeded() ? int(qMin<unsigned>(size, INT_MAX)) : -1;
  }
  FClient client;
  return client.file_size(dir, file);
}

int sync_remote_file(const char *dir, const char *file, const char *local_path, int mode) {
  if (!local_path)
    return -1;
  const QFileInfo local(QString::fromLocal8Bit(local_path));
  if (!local.exists())
    return mode == 2 ? -4 : get_remote_file(dir, file, local_path);
  // For these modes an existing local file is enough; the server is not asked.
  if (mode != 0)
    return 0;
  // A failed query ends here with its own code, so the local file is not touched.
  const int size = remote_file_size(dir, file);
  if (size < 0)
    return size;
  // Only the sizes are compared: a server file with other contents but the same length counts as
  // current.
  if (qint64(size) == local.size())
    return 0;
  return get_remote_file(dir, file, local_path);
}

int sync_remote_file(const char *path, const char *local_path, int mode) {
  if (!path)
    return -1;
  const char *slash = strrchr(path, '/');
  if (!slash)
    return -1;
  // "/raid/load" gives "/raid" and "load"; the slash itself belongs to neither, so "/load" gives
  // an empty dir.
  const QByteArray dir(path, int(slash - path));
  const QByteArray file(slash + 1);
  return sync_remote_file(dir.constData(), file.constData(), local_path, mode);
}

void wait_for_server_load(float max_load) {
  if (web_archive())
    return;
  for (;;) {
    FClient client;
    int n = 0;
    char *text = client.get_file_in_memory("/raid/load", &n);
    double load = 0;
    if (text && n > 0) {
      // The first number of the text, as the C locale writes it.
      const QByteArray s = QByteArray(text, n).trimmed();
      // From "0.52 0.40" the scan stops at the blank with end = 4, and "0.52" is converted. Text
      // that does not start with a number converts to nothing and counts as load 0.
      int end = 0;
      while (end < s.size() && (isdigit(uchar(s[end])) || s[end] == '.' || s[end] == '-' ||
                                s[end] == '+' || s[end] == 'e' || s[end] == 'E'))
        ++end;
      bool ok = false;
      load = QLocale::c().toDouble(s.left(end), &ok);
      if (!ok)
        load = 0;
    }
    // The buffer is freed on each round, before the return and before the sleep; free accepts the
    // null of a failed fetch.
    free(text);
    if (load <= double(max_load))
      return;
    QThread::sleep(10); // the client and its connection go after the sleep
  }
}
