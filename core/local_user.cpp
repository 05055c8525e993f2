/*
 * Looks up the real user's login name and the names of its supplementary groups in the user
 * database; a failed lookup gives an empty result instead of an error text.
 */
#include "core/local_user.h"

#include "platform/user_db.h"

#include <cstdint>
#include <vector>

QString login_name(QString *error) {
  if (error)
    error->clear();
  QByteArray name;
  if (!platform::userName(platform::realUserId(), name))
    return QString();
  return QString::fromUtf8(name);
}

QStringList group_names() {
  std::vector<uint32_t> gids;
  QStringList names;
  if (!platform::supplementaryGroups(gids))
    return names;
  names.reserve(int(gids.size()));
  for (uint32_t gid : gids) {
    QByteArray n;
    names << (platform::groupName(gid, n) ? QString::fromUtf8(n) : QString());
  }
  return names;
}
