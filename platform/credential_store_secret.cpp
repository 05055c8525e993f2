// libsecret first: glib uses "signals" as a name, which Qt defines as a macro.
#ifdef TOLVAR_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

#include "platform/credential_store_backend.h"
#include "platform/shared_library.h"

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

// libsecret (and through it gio) is loaded on first use, not at start: most
// runs never touch a secret. Without it the store keeps secrets in memory.
struct Library {
  // The types come from the library's own declarations, so calls through these pointers are
  // checked like direct ones; decltype evaluates nothing and needs no linking.
  decltype(&secret_service_get_sync) serviceGet = nullptr;
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) free = nullptr;
  decltype(&g_cancellable_new) cancellableNew = nullptr;
  decltype(&g_cancellable_cancel) cancel = nullptr;
  decltype(&g_object_unref) unref = nullptr;
  decltype(&g_error_free) errorFree = nullptr;
  // Callers test this and not a single pointer: when one function is missing, those resolved
  // before it are already filled.
  bool loaded = false;
};

// The static is initialised once, even when several threads arrive together. A failed load is
// remembered too and not tried again in this process.
const Library &lib() {
  static const Library l = [] {
    // The g_ functions belong to glib's libraries; dlsym on libsecret's handle finds them because
    // it searches the library's dependencies as well.
    Library r;
    // glib's types stay registered for the process, so the library stays too.
    r.loaded =
        platform::openLibrary("libsecret-1.so.0", {{"secret_service_get_sync", &r.serviceGet},
                                                   {"secret_password_store_sync", &r.store},
                                                   {"secret_password_lookup_sync", &r.lookup},
                                                   {"secret_password_clear_sync", &r.clear},
                                                   {"secret_password_free", &r.free},
                                                   {"g_cancellable_new", &r.cancellableNew},
                                                   {"g_cancellable_cancel", &r.cancel},
                                                   {"g_object_unref", &r.unref},
                                                   {"g_error_free", &r.errorFree}});
    return r;
  }();
  return l;
}

// The service and account attributes identify an item: storing the same pair again replaces the
// secret, and lookup and clear match on both. The entry with the null name ends the list.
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
  // Needs lib().loaded, since it calls through the function table at once.
  explicit Deadline(int ms) : cancellable_(lib().cancellableNew()) {
    thread_ = std::thread([this, ms] {
      std::unique_lock<std::mutex> lock(mutex_);
      // wait_for returns the value of done_: a call finished after 200 of 5000 ms ends the wait
      // early and nothing is cancelled; only when the time runs out with done_ still false is the
      // call cancelled.
      if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; }))
        lib().cancel(cancellable_);
    });
  }
  ~Deadline() {
    {
      // Changed under the mutex so that it cannot fall between the thread's test of done_ and its
      // wait; the notify would then be lost and the join would last until the time-out.
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    // Joined before the unref, because the thread may still be inside cancel() with this object.
    thread_.join();
    lib().unref(cancellable_);
  }
  // Borrowed: the pointer is valid only while this Deadline lives, so callers declare it before
  // the library call and let it go out of scope afterwards.
  GCancellable *get() const { return cancellable_; }

private:
  GCancellable *cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The limit holds for one library call, not for a whole operation: a first store() probes the
// service and then stores, so it can wait about 10000 ms.
const int kCallMs = 5000;

} // namespace

bool secretServiceAvailable() {
  // The environment is tested first, so without a session bus this probe does not even load the
  // library.
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || !lib().loaded)
    return false;
  Deadline deadline(kCallMs);
  GError *error = nullptr;
  SecretService *service = lib().serviceGet(SECRET_SERVICE_NONE, deadline.get(), &error);
  if (error)
    lib().errorFree(error);
  if (!service)
    return false;
  // The service object was only wanted as proof of an answer; the reference it came with is given
  // back here.
  lib().unref(service);
  return true;
}

bool secretServiceStore(const QString &service, const QString &account, const QString &secret) {
  if (!lib().loaded)
    return false;
  // Named variables keep the UTF-8 bytes alive during the call, which gets bare pointers into
  // them.
  QByteArray s = service.toUtf8(), a = account.toUtf8(), p = secret.toUtf8();
  QByteArray label = service.toUtf8() + ' ' + account.toUtf8();
  Deadline deadline(kCallMs);
  GError *error = nullptr;
  gboolean ok = lib().store(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), p.constData(),
                            deadline.get(), &error, "service", s.constData(), "account",
                            a.constData(), nullptr);
  if (error)
    lib().errorFree(error);
  // Overwrites this UTF-8 copy before its memory is released; the caller's QString is not changed.
  p.fill('\0');
  return ok;
}

bool secretServiceLookup(const QString &service, const QString &account, QString *secret) {
  if (!lib().loaded)
    return false;
  QByteArray s = service.toUtf8(), a = account.toUtf8();
  Deadline deadline(kCallMs);
  GError *error = nullptr;
  gchar *found = lib().lookup(schema(), deadline.get(), &error, "service", s.constData(), "account",
                              a.constData(), nullptr);
  if (error)
    lib().errorFree(error);
  // Null stands for both "no such item" and a failed call; the caller then turns to its in-memory
  // copy.
  if (!found)
    return false;
  *secret = QString::fromUtf8(found);
  // The text belongs to libsecret and must go back through its own free function; fromUtf8 has
  // copied it by now.
  lib().free(found);
  return true;
}

bool secretServiceClear(const QString &service, const QString &account) {
  if (!lib().loaded)
    return false;
  QByteArray s = service.toUtf8(), a = account.toUtf8();
  Deadline deadline(kCallMs);
  GError *error = nullptr;
  lib().clear(schema(), deadline.get(), &error, "service", s.constData(), "account", a.constData(),
              nullptr);
  // The return value of clear is also false when nothing matched, so the error alone decides:
  // removing a secret that was never stored counts as success.
  bool ok = error == nullptr;
  if (error)
    lib().errorFree(error);
  return ok;
}

#else

// With this answer the store settles on memory and does not call the other three.
bool secretServiceAvailable() { return false; }
bool secretServiceStore(const QString &, const QString &, const QString &) { return false; }
bool secretServiceLookup(const QString &, const QString &, QString *) { return false; }
bool secretServiceClear(const QString &, const QString &) { return false; }

#endif

} // namespace detail
} // namespace credstore
