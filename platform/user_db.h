#pragma once

// The system's user and group database.

#include <QByteArray>
#include <cstdint>
#include <vector>

namespace platform {

uint32_t realUserId();
// Login name of a user id; false when there is no entry (or it has no name).
bool userName(uint32_t uid, QByteArray &name);
// Every supplementary group id of the process, however many; false when the
// system reports an error.
bool supplementaryGroups(std::vector<uint32_t> &gids);
// Name of a group id; false when there is no entry.
bool groupName(uint32_t gid, QByteArray &name);

} // namespace platform
