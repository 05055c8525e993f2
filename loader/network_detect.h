#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QVector>
#include <cstdint>

// One row of the site-network prefix table: an address prefix (dotted text
// ending with a dot, or a full address) and the network name it gives.
struct SitePrefixRow {
  enum Rule { Plain, TopBitSplit, OctetSetSplit };
  QByteArray prefix;
  Rule rule = Plain;
  QByteArray name;           // plain name, or the first name of a split
  QByteArray second_name;    // split rules only
  QVector<int> octet_values; // OctetSetSplit: third octet with its low two bits cleared
};

// The rows supplied by the installation (site data). The fixed row
// "127.0.0.1" -> "localhost" always comes first; rows are kept so that a
// longer prefix stands before a shorter one that contains it.
void set_site_network_rows(const QVector<SitePrefixRow> &rows);
const QVector<SitePrefixRow> &site_network_rows();

// Network name of the first address (in list order) that a row matches;
// empty when none does.
QByteArray site_network_for_addresses(const QList<QHostAddress> &addresses);

// The machine's addresses: interfaces that are up, non-loopback IPv4 first,
// then IPv6, loopback last.
QList<QHostAddress> local_addresses();

// IPv4 value in host order (first octet in the top byte); 0 for non-IPv4.
uint32_t ipv4_number(const QHostAddress &address);

// Settles netz_name from the addresses, "netzinfo.txt" or the offline
// fallback. 0 with a usable network, -1 when working without network.
int detect_network();

// Builds the network configuration of netz_name.
void build_network_archives();

// 0 when servername is an address or resolves (server_address set), -1
// otherwise (offline mode switched on).
int check_server_dns(bool interactive);

// Address tests over the local addresses; the first match ends the walk.
bool local_address_starts_with(const QString &prefix);
bool local_address_in_net(uint32_t net, uint32_t mask);
bool address_in_net(const QString &net, const QString &mask);
bool local_address_in_cidr(const QString &cidr);

// Always empty on this platform.
QList<QHostAddress> broadcast_addresses();

// IPv4 value of the first local address that is neither 127.0.0.1 nor null.
uint32_t host_number();
