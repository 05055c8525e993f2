#include "platform/user_db.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace platform {

namespace {
// Buffer for the re-entrant lookups, grown on ERANGE up to a sane bound.
constexpr size_t kMaxEntryBuffer = 1 << 20;
} // namespace

uint32_t realUserId() { return uint32_t(::getuid()); }

bool userName(uint32_t uid, QByteArray &name) {
  QByteArray buf(1024, '\0');
  for (;;) {
    struct passwd pw;
    struct passwd *res = nullptr;
    int rc = ::getpwuid_r(uid_t(uid), &pw, buf.data(), size_t(buf.size()), &res);
    if (rc == ERANGE && size_t(buf.size()) < kMaxEntryBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !res || !res->pw_name || !*res->pw_name)
      return false;
    name = QByteArray(res->pw_name);
    return true;
  }
}

bool supplementaryGroups(std::vector<uint32_t> &gids) {
  gids.clear();
  // The count can change between the two calls; ask again until it fits.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int n = ::getgroups(0, nullptr);
    if (n < 0)
      return false;
    long max = ::sysconf(_SC_NGROUPS_MAX);
    if (max > 0 && n > max)
      return false;
    std::vector<gid_t> list(size_t(n) + 1);
    int got = ::getgroups(int(list.size()), list.data());
    if (got < 0) {
      if (errno == EINVAL)
        continue;
      return false;
    }
    gids.assign(list.begin(), list.begin() + got);
    return true;
  }
  return false;
}

bool groupName(uint32_t gid, QByteArray &name) {
  QByteArray buf(1024, '\0');
  for (;;) {
    struct group gr;
    struct group *res = nullptr;
    int rc = ::getgrgid_r(gid_t(gid), &gr, buf.data(), size_t(buf.size()), &res);
    if (rc == ERANGE && size_t(buf.size()) < kMaxEntryBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !res || !res->gr_name)
      return false;
    name = QByteArray(res->gr_name);
    return true;
  }
}

} // namespace platform
