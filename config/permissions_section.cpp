/*
 * Applies one line of rights configuration at a time to process-wide state. The key is tried
 * against a table of right bytes first, then against the permission system and the tenant
 * blacklist. Each line acts at once, so a later line for the same right replaces the earlier one.
 */
#include "config/permissions_section.h"

#include "config/archiv_list.h"
#include "config/config_file_text.h"
#include "config/permissions.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <cstring>

namespace {

struct RightKey {
  const char *key;
  uint8_t *right;
};

const RightKey kRightKeys[] = {
    {"tolvar_datacare_menu", &Permissions::tolvar_datacare_menu},
    {"visualinspection_edit", &Permissions::visualinspection_edit},
    {"ads_login_state", &ads_login_state},
    {"vrt", &Permissions::vrt},
    {"mpr", &Permissions::mpr},
    {"dvd_burn", &Permissions::dvd_burn},
    {"flags_setzen", &Permissions::flags_setzen},
    {"db_kein_abfragelimit", &Permissions::db_kein_abfragelimit},
};

} // namespace

void applyPermissionLine(const char *line) {
  const char *eq = line ? std::strchr(line, '=') : nullptr;
  if (!eq)
    return;
  const QByteArray key = cfgtext::trimmed(QByteArray(line, int(eq - line)).constData());
  const QByteArray value = cfgtext::trimmed(eq + 1);

  for (const RightKey &r : kRightKeys) {
    // Exact, case-sensitive match; a false value clears a right that an earlier source had
    // granted.
    if (key == r.key) {
      *r.right = cfgtext::truthText(value.constData()) ? 1 : 0;
      return;
    }
  }
  if (key == "rechte_system") {
    rechte_system = QString::fromLatin1(value).toInt(); // no number gives 0
    if (rechte_system < 0 || rechte_system > 11)
      qFatal("Unknown Permission system %d !!!\n", rechte_system);
    return;
  }
  if (key == "mandanten_blacklist") {
    // "clear" drops only the entries made so far; lines after it add again.
    if (value == "clear") {
      mandanten_blacklist.clear();
      return;
    }
    // Pieces without exactly one ':' are skipped: "1:A,2,3:C" inserts 1 with A and 3 with C.
    for (const QByteArray &part : value.split(',')) {
      const QList<QByteArray> pieces = part.split(':');
      if (pieces.size() == 2)
        mandanten_blacklist.insert(pieces[0].trimmed(), pieces[1].trimmed());
    }
  }
}
