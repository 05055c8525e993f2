// The rights table (permission_tables.def): the right bytes, the table as
// rows, and the data of the directory-group mapping of permission system 5.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace Permissions {

// One byte per right, 0 denied, 1 granted (config/permission_tables.def).
#define PERM_RIGHT(var, ...) extern uint8_t var;
#include "config/permission_tables.def"
#undef PERM_RIGHT

// Special column values of the table.
constexpr int KEEP = -1;    // unchanged
constexpr int V = -2;       // the value given to setAllPermissions
constexpr int PSTATE = -3;  // depends on evaluate_permission_pstate_view
constexpr int DSENT78 = -4; // 1 in system 8, 0 in system 7

enum ReportMode { RALWAYS, RGRANTED, RGRANTED1 };

// Report positions from here on follow the report-department lists.
constexpr int kReportAfterSets = 36;

struct RightRow {
  const char *var;
  const char *key;
  uint8_t *storage;
  int initial;
  int reset;
  int setall;
  int https78;
  int parse;
  int report;
  ReportMode mode;
  const bool *cond;
  const char *format;
};

// Table order.
const QList<RightRow> &rightRows();
// Rows with a parse position, in test order.
const QList<const RightRow *> &parseOrder();
// Rows with a report position, in report order.
const QList<const RightRow *> &reportOrder();

} // namespace Permissions

// Permission system 5: members of the full-rights group keep their rights;
// every other row whose group the user belongs to grants its tenants. The
// site rows are not part of this program: both start empty, so the mapping
// grants no tenant until a site supplies its rows.
struct GroupMappingRow {
  QString group;         // directory group name, exact
  QStringList mandanten; // one or two tenant names
};
extern QString permission_full_rights_group;
extern QList<GroupMappingRow> permission_group_mapping;
