/*
 * Tests the computer's own network addresses against text prefixes and IPv4 nets. The address list
 * is fetched anew for each test, and the net tests all end in local_address_in_net().
 */
#include "core/local_addresses.h"

#include "platform/net_interfaces.h"

#include <QStringList>

uint32_t ipv4_number(const QHostAddress &address) {
  bool ok = false;
  const quint32 n = address.toIPv4Address(&ok);
  // toIPv4Address() also converts IPv4-mapped IPv6 addresses; the protocol test makes these 0 as
  // well.
  return ok && address.protocol() == QAbstractSocket::IPv4Protocol ? n : 0;
}

QList<QHostAddress> local_addresses() { return platform::interfaceAddresses(); }

bool local_address_starts_with(const QString &prefix) {
  for (const QHostAddress &a : local_addresses())
    if (a.toString().startsWith(prefix))
      return true;
  return false;
}

bool local_address_in_net(uint32_t net, uint32_t mask) {
  for (const QHostAddress &a : local_addresses())
    if ((ipv4_number(a) & mask) == net)
      return true;
  return false;
}

bool address_in_net(const QString &net, const QString &mask) {
  return local_address_in_net(ipv4_number(QHostAddress(net)), ipv4_number(QHostAddress(mask)));
}

bool local_address_in_cidr(const QString &cidr) {
  const QStringList parts = cidr.split(QLatin1Char('/'));
  if (parts.size() != 2)
    return false;
  bool ok = false;
  const int n = parts[1].toInt(&ok);
  uint32_t mask = 0;
  // For /24 the shift is 8: 256 - 1 = 255, inverted 0xffffff00. Zero and numbers above 32 are kept
  // away from the shift, which would be undefined for them.
  if (ok && n >= 32)
    mask = 0xffffffffu;
  else if (ok && n > 0)
    mask = ~((uint32_t(1) << (32 - n)) - 1);
  return local_address_in_net(ipv4_number(QHostAddress(parts[0])), mask);
}

uint32_t host_number() {
  for (const QHostAddress &a : local_addresses()) {
    if (a == QHostAddress(QHostAddress::LocalHost) || a.isNull())
      continue;
    return ipv4_number(a);
  }
  return 0;
}
