/*
 * Routes Qt log messages through one file-level pointer into the caller's list, as a message
 * handler takes no user data; hence one capture runs at a time.
 */
#include "tests/kit/platform/secrets_out_of_log.h"

#include "platform/credential_store.h"

#include <gtest/gtest.h>

namespace kit {
namespace {

QStringList *sink = nullptr;

void collect(QtMsgType, const QMessageLogContext &, const QString &msg) {
  if (sink)
    *sink << msg;
}

} // namespace

void SecretsOutOfLog::start(QStringList *logged) {
  savedBus_ = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  credstore::reset();
  logged->clear();
  sink = logged;
  previous_ = qInstallMessageHandler(collect);
}

void SecretsOutOfLog::finish(const QStringList &secrets) {
  qInstallMessageHandler(previous_);
  // A null value means the variable was unset before, so it stays unset.
  if (!savedBus_.isNull())
    qputenv("DBUS_SESSION_BUS_ADDRESS", savedBus_);
  const QString all = sink ? sink->join('\n') : QString();
  sink = nullptr;
  for (const QString &s : secrets)
    EXPECT_FALSE(all.contains(s)) << "secret in the log: " << s.toStdString();
}

} // namespace kit
