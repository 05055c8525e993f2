/*
 * Sorts the addresses of active interfaces into three lists and joins them, so a caller that takes
 * the first entry gets loopback only when there is nothing else.
 */
#include "platform/net_interfaces.h"

#include <QNetworkInterface>

namespace platform {

QList<QHostAddress> interfaceAddresses() {
  QList<QHostAddress> v4, v6, loop;
  const auto interfaces = QNetworkInterface::allInterfaces();
  for (const QNetworkInterface &iface : interfaces) {
    if (!(iface.flags() & QNetworkInterface::IsUp))
      continue;
    for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
      const QHostAddress a = entry.ip();
      if (a.isNull())
        continue;
      if (a.isLoopback())
        loop.append(a);
      else if (a.protocol() == QAbstractSocket::IPv4Protocol)
        v4.append(a);
      else
        v6.append(a);
    }
  }
  // IPv4 loopback before IPv6 loopback, so "127.0.0.1" is the first of them.
  std::stable_sort(loop.begin(), loop.end(), [](const QHostAddress &a, const QHostAddress &b) {
    // Two addresses of the same protocol count as equal and keep their interface order.
    return a.protocol() == QAbstractSocket::IPv4Protocol &&
           b.protocol() != QAbstractSocket::IPv4Protocol;
  });
  return v4 + v6 + loop;
}

QList<QHostAddress> broadcastAddresses() { return {}; }

} // namespace platform
