#pragma once

// The address-prefix rows of the site networks, compiled in from
// sites/site_prefix_table.inc.

#include <QByteArray>
#include <QVector>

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

namespace sites {

// The rows of the table, in its order.
const QVector<SitePrefixRow> &builtinPrefixRows();

} // namespace sites
