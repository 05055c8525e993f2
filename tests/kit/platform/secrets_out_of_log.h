#pragma once

#include <QByteArray>
#include <QStringList>
#include <QtGlobal>

namespace kit {

// For tests that type, send or store secrets: start() hides the session bus
// (so no developer keyring is touched and the store keeps secrets in memory),
// empties the store and collects every Qt message into `logged`; finish()
// puts both back and fails the test when any of `secrets` shows in the log.
class SecretsOutOfLog {
public:
  void start(QStringList *logged);
  void finish(const QStringList &secrets);

private:
  QByteArray savedBus_;
  QtMessageHandler previous_ = nullptr;
};

} // namespace kit
