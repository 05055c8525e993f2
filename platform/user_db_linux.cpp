#include "platform/user_db.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace platform {

namespace {
// Buffer for the re-entrant lookups, grown on ERANGE up to a sane bound.
constexpr size_t kMaxEntryBuffer = 1 << 20;

// Runs one re-entrant lookup (getpwuid_r, getgrgid_r) with a growing buffer
// and hands the entry's name back; false when there is none.
template <typename Entry, typename Lookup, typename NameOf>
bool lookUpName(Lookup lookup, NameOf nameOf, bool emptyIsName, QByteArray &name) {
  QByteArray buf(1024, '\0');
  for (;;) {
    Entry entry;
    Entry *res = nullptr;
    const int rc = lookup(&entry, buf.data(), size_t(buf.size()), &res);
    if (rc == ERANGE && size_t(buf.size()) < kMaxEntryBuffer) {
      buf.resize(buf.size() * 2);
      continue;
    }
    const char *text = rc == 0 && res ? nameOf(*res) : nullptr;
    if (!text || (!emptyIsName && !*text))
      return false;
    name = QByteArray(text);
    return true;
  }
}
} // namespace

uint32_t realUserId() { return uint32_t(::getuid()); }

bool userName(uint32_t uid, QByteArray &name) {
  return lookUpName<struct passwd>(
      [uid](struct passwd *e, char *buf, size_t size, struct passwd **res) {
        return ::getpwuid_r(uid_t(uid), e, buf, size, res);
      },
      [](const struct passwd &e) { return e.pw_name; }, false, name);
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
  return lookUpName<struct group>(
      [gid](struct group *e, char *buf, size_t size, struct group **res) {
        return ::getgrgid_r(gid_t(gid), e, buf, size, res);
      },
      [](const struct group &e) { return e.gr_name; }, true, name);
}

} // namespace platform
