#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QVector>
#include <cstdint>

#include "core/local_addresses.h"
#include "core/server_dns.h"
#include "sites/site_prefix_table.h"

// The rows in use: those of sites/site_prefix_table.inc until a test puts
// others in their place. The fixed row "127.0.0.1" -> "localhost" always
// comes first; rows are kept so that a longer prefix stands before a shorter
// one that contains it.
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
