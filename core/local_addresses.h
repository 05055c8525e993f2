#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>
#include <cstdint>

// The machine's addresses: interfaces that are up, non-loopback IPv4 first,
// then IPv6, loopback last.
QList<QHostAddress> local_addresses();

// IPv4 value in host order (first octet in the top byte); 0 for non-IPv4.
uint32_t ipv4_number(const QHostAddress &address);

// Address tests over the local addresses; the first match ends the walk.
bool local_address_starts_with(const QString &prefix);
bool local_address_in_net(uint32_t net, uint32_t mask);
bool address_in_net(const QString &net, const QString &mask);
bool local_address_in_cidr(const QString &cidr);

// IPv4 value of the first local address that is neither 127.0.0.1 nor null.
uint32_t host_number();
