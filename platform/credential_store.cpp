/*
 * Keeps each stored secret in a process-wide table and, when the Secret Service was found, passes
 * it on to that as well. The public calls share one mutex, held during the service call too, so a
 * slow service makes other threads wait. The first call that needs the backend settles it for the
 * later ones until reset().
 */
#include "platform/credential_store.h"

#include "platform/credential_store_backend.h"

#include <QHash>
#include <QMutex>
#include <QPair>

namespace credstore {

namespace {

struct State {
  QMutex mutex;
  bool decided = false;
  Backend backend = Backend::Memory;
  QHash<QPair<QString, QString>, QString> memory;
};

State &state() {
  static State s;
  return s;
}

// The caller holds s.mutex. A negative answer is kept as well, so a service that starts later goes
// unnoticed until reset().
Backend decideLocked(State &s) {
  if (!s.decided) {
    s.backend = detail::secretServiceAvailable() ? Backend::SecretService : Backend::Memory;
    s.decided = true;
  }
  return s.backend;
}

} // namespace

Backend backend() {
  State &s = state();
  QMutexLocker lock(&s.mutex);
  return decideLocked(s);
}

bool isLasting() { return backend() == Backend::SecretService; }

bool store(const QString &service, const QString &account, const QString &secret) {
  State &s = state();
  QMutexLocker lock(&s.mutex);
  // The process always keeps its own copy, so a refused store still leaves the
  // secret usable until exit.
  s.memory.insert(qMakePair(service, account), secret);
  if (decideLocked(s) == Backend::Memory)
    return true;
  return detail::secretServiceStore(service, account, secret);
}

bool lookup(const QString &service, const QString &account, QString *secret) {
  State &s = state();
  QMutexLocker lock(&s.mutex);
  // The service is asked first, so a value changed there by another program wins over this
  // process's copy. The copy answers when the service has none or fails.
  if (decideLocked(s) == Backend::SecretService) {
    QString found;
    if (detail::secretServiceLookup(service, account, &found)) {
      *secret = found;
      return true;
    }
  }
  auto it = s.memory.constFind(qMakePair(service, account));
  if (it == s.memory.constEnd())
    return false;
  *secret = it.value();
  return true;
}

bool remove(const QString &service, const QString &account) {
  State &s = state();
  QMutexLocker lock(&s.mutex);
  s.memory.remove(qMakePair(service, account));
  if (decideLocked(s) == Backend::Memory)
    return true;
  return detail::secretServiceClear(service, account);
}

// Items already in the Secret Service stay there; only the next call probes for it again.
void reset() {
  State &s = state();
  QMutexLocker lock(&s.mutex);
  s.memory.clear();
  s.decided = false;
  s.backend = Backend::Memory;
}

} // namespace credstore
