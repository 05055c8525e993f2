#pragma once

#include <QHostAddress>
#include <QList>

namespace platform {
// Addresses of the interfaces that are up: non-loopback IPv4 first, then
// IPv6, loopback addresses last; within each group in interface order.
QList<QHostAddress> interfaceAddresses();
// Extra broadcast targets of archive discovery beyond the limited broadcast;
// none on this platform.
QList<QHostAddress> broadcastAddresses();
} // namespace platform
