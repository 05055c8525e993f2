/*
 * Supplies the address-prefix rows as a list built from the included table, whose entries call the
 * small helpers here to fill in a row for each rule.
 */
#include "sites/site_prefix_table.h"

namespace sites {

namespace {

// The row forms of sites/site_prefix_table.inc; a table may use any of them
// or none.
[[maybe_unused]] SitePrefixRow plain(const char *prefix, const char *name) {
  SitePrefixRow row;
  row.prefix = prefix;
  row.name = name;
  return row;
}

// The name for 128 and above goes first and lands in name; the one below 128 lands in second_name.
[[maybe_unused]] SitePrefixRow top_bit_split(const char *prefix, const char *from128,
                                             const char *below128) {
  SitePrefixRow row = plain(prefix, from128);
  row.rule = SitePrefixRow::TopBitSplit;
  row.second_name = below128;
  return row;
}

[[maybe_unused]] SitePrefixRow octet_set_split(const char *prefix, const char *inSet,
                                               const char *otherwise, const QVector<int> &octets) {
  SitePrefixRow row = plain(prefix, inSet);
  row.rule = SitePrefixRow::OctetSetSplit;
  row.second_name = otherwise;
  row.octet_values = octets;
  return row;
}

} // namespace

const QVector<SitePrefixRow> &builtinPrefixRows() {
  // Built on the first call and kept, so the returned reference stays valid.
  static const QVector<SitePrefixRow> rows = {
#include "sites/site_prefix_table.inc"
  };
  return rows;
}

} // namespace sites
