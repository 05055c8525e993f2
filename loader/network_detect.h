#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QVector>
#include <cstdint>

#include "core/local_addresses.h"
#include "core/server_dns.h"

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


// Settles netz_name from the addresses, "netzinfo.txt" or the offline
// fallback. 0 with a usable network, -1 when working without network.
int detect_network();

// Builds the network configuration of netz_name.
void build_network_archives();


