// libsecret first: glib uses "signals" as a name, which Qt defines as a macro.
#ifdef TOLVAR_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

#include "platform/credential_store_backend.h"

#include <QByteArray>

#ifdef TOLVAR_HAVE_LIBSECRET
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#endif

namespace credstore {
namespace detail {

#ifdef TOLVAR_HAVE_LIBSECRET

namespace {

const SecretSchema *schema() {
  static const SecretSchema s = {"org.tolvar.Loader.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// A service that waits for a prompt nobody answers must not hang the
// process: every call is cancelled after a few seconds.
class Deadline {
public:
  explicit Deadline(int ms) : cancellable_(g_cancellable_new()) {
    thread_ = std::thread([this, ms] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; }))
        g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable *get() const { return cancellable_; }

private:
  GCancellable *cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

const int kCallMs = 5000;

} // namespace

bool secretServiceAvailable() {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
    return false;
  Deadline deadline(kCallMs);
  GError *error = nullptr;
  SecretService *service = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.get(), &error);
  if (error)
    g_error_free(error);
  if (!service)
    return false;
  g_object_unref(service);
  return true;
}

bool secretServiceStore(const QString &service, const QString &account, const QString &secret) {
  QByteArray s = service.toUtf8(), a = account.toUtf8(), p = secret.toUtf8();
  QByteArray label = service.toUtf8() + ' ' + account.toUtf8();
  Deadline deadline(kCallMs);
  GError *error = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                           p.constData(), deadline.get(), &error, "service",
                                           s.constData(), "account", a.constData(), nullptr);
  if (error)
    g_error_free(error);
  p.fill('\0');
  return ok;
}

bool secretServiceLookup(const QString &service, const QString &account, QString *secret) {
  QByteArray s = service.toUtf8(), a = account.toUtf8();
  Deadline deadline(kCallMs);
  GError *error = nullptr;
  gchar *found = secret_password_lookup_sync(schema(), deadline.get(), &error, "service",
                                             s.constData(), "account", a.constData(), nullptr);
  if (error)
    g_error_free(error);
  if (!found)
    return false;
  *secret = QString::fromUtf8(found);
  secret_password_free(found);
  return true;
}

bool secretServiceClear(const QString &service, const QString &account) {
  QByteArray s = service.toUtf8(), a = account.toUtf8();
  Deadline deadline(kCallMs);
  GError *error = nullptr;
  secret_password_clear_sync(schema(), deadline.get(), &error, "service", s.constData(), "account",
                             a.constData(), nullptr);
  bool ok = error == nullptr;
  if (error)
    g_error_free(error);
  return ok;
}

#else

bool secretServiceAvailable() { return false; }
bool secretServiceStore(const QString &, const QString &, const QString &) { return false; }
bool secretServiceLookup(const QString &, const QString &, QString *) { return false; }
bool secretServiceClear(const QString &, const QString &) { return false; }

#endif

} // namespace detail
} // namespace credstore
