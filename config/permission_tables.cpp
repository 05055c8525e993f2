/*
 * Expands permission_tables.def twice, once into the right bytes and once into rows that point at
 * them. The parse and report orders are filtered and sorted from those rows on first use. They
 * hold pointers into the static, constant row list, so it must never be rebuilt.
 */
#include "config/permission_tables.h"

#include "core/config_record.h"

#include <algorithm>

namespace Permissions {

// Initial values are static data, in place before main.
#define PERM_RIGHT(var, key, initial, ...) uint8_t var = initial;
#include "config/permission_tables.def"
#undef PERM_RIGHT

const QList<RightRow> &rightRows() {
  static const QList<RightRow> rows = {
#define PERM_RIGHT(var, key, initial, reset, setall, https78, parse, report, mode, cond, format)   \
  {#var, key, &var, initial, reset, setall, https78, parse, report, mode, cond, format},
#include "config/permission_tables.def"
#undef PERM_RIGHT
  };
  return rows;
}

namespace {
QList<const RightRow *> ordered(int RightRow::*column) {
  QList<const RightRow *> out;
  for (const RightRow &r : rightRows())
    if (r.*column > 0)
      out << &r;
  // Stable, so rows sharing a position stay in table order; positions of 0 or less were left out
  // above.
  std::stable_sort(out.begin(), out.end(), [column](const RightRow *a, const RightRow *b) {
    return a->*column < b->*column;
  });
  return out;
}
} // namespace

const QList<const RightRow *> &parseOrder() {
  static const QList<const RightRow *> rows = ordered(&RightRow::parse);
  return rows;
}

const QList<const RightRow *> &reportOrder() {
  static const QList<const RightRow *> rows = ordered(&RightRow::report);
  return rows;
}

} // namespace Permissions

QString permission_full_rights_group;
QList<GroupMappingRow> permission_group_mapping;
