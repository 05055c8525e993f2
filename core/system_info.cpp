/*
 * Answers who is using the machine and what processor, kernel and graphics hardware it has. The
 * identity functions share one process-wide record: setters fill it, and the name readers pick the
 * first usable of user, given name and local login, so their answers change as it fills. Processor
 * queries decode CPUID leaves, while the kernel width comes from uname. For graphics, classify()
 * derives an entry's names from its ids, and gpu_names() collects the vendor names stored in the
 * global list.
 */
#include "core/system_info.h"

#include "core/local_user.h"
#include "platform/cpu_features.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sys/utsname.h>

// ---- user identity

namespace {
struct IdentityRecord {
  QString user;
  QString second;
  QString local;
  QString given;
};
IdentityRecord &identity() {
  static IdentityRecord r;
  return r;
}
const QString kRemoteSystemUser = QStringLiteral("RemoteSystemUser");

// The text RemoteSystemUser counts like an empty user here, so the name readers fall through to
// the given name; user() still returns it unchanged.
bool userApplies() {
  const QString &u = identity().user;
  return !u.isEmpty() && u != kRemoteSystemUser;
}
} // namespace

QString UserIdentity::local_user() {
  IdentityRecord &r = identity();
  // An empty text means not looked up yet. Storing "unknown" as well keeps an empty login name
  // from being asked for again; set_local_user() with an empty text or clear() makes the next call
  // look it up anew.
  if (r.local.isEmpty()) {
    r.local = login_name();
    if (r.local.isEmpty())
      r.local = QStringLiteral("unknown");
  }
  return r.local;
}

QString UserIdentity::name() {
  if (userApplies())
    return identity().user;
  if (!identity().given.isEmpty())
    return identity().given;
  return local_user();
}

QString UserIdentity::display_name() {
  if (userApplies())
    return identity().user;
  if (!identity().given.isEmpty())
    return identity().given;
  return local_user() + QStringLiteral(" (local)");
}

QString UserIdentity::named_user() {
  if (userApplies())
    return identity().user;
  return identity().given;
}

QString UserIdentity::query_text() {
  if (userApplies())
    return QStringLiteral("mu=") + identity().user;
  if (!identity().given.isEmpty())
    return QStringLiteral("mu=") + identity().given;
  return QStringLiteral("su=") + local_user();
}

QString UserIdentity::user() { return identity().user; }
QString UserIdentity::second_name() { return identity().second; }
QString UserIdentity::given_name() { return identity().given; }

// Replaces both texts together and leaves the given and local names alone, so with two empty texts
// name() falls back to a given name set earlier.
void UserIdentity::set_users(const QString &user, const QString &second) {
  identity().user = user;
  identity().second = second;
}

void UserIdentity::set_local_user(const QString &local) { identity().local = local; }
void UserIdentity::set_name(const QString &given) { identity().given = given; }
bool UserIdentity::is_remote_system_user() { return identity().user == kRemoteSystemUser; }
void UserIdentity::clear() { identity() = IdentityRecord(); }

// ---- processor and system

namespace {
struct Leaf1 {
  uint32_t edx = 0;
  uint32_t ecx = 0;
  bool sse4 = false;
};
const Leaf1 &leaf1() {
  // Asked once per process.
  static const Leaf1 cached = [] {
    Leaf1 l;
    platform::CpuidLeaf r;
    // If the leaf cannot be read, the zeros in l remain and each feature is reported as 0.
    if (platform::cpuidLeaf(1, r)) {
      l.edx = r.edx;
      l.ecx = r.ecx;
      // ECX bit 19 is SSE4.1 and bit 20 is SSE4.2; either one is enough.
      l.sse4 = (r.ecx & (1u << 19)) || (r.ecx & (1u << 20));
    }
    return l;
  }();
  return cached;
}
int bit(uint32_t word, int n) { return (word >> n) & 1u; }
} // namespace

QString cpu_features_text() {
  const Leaf1 &l = leaf1();
  return QString::asprintf("CPU: MMX= %d, SSE= %d, SSE2= %d, SSE3= %d, SSE4= %d, HHT= %d",
                           bit(l.edx, 23), bit(l.edx, 25), bit(l.edx, 26), bit(l.ecx, 0),
                           l.sse4 ? 1 : 0, bit(l.edx, 28));
}

int process_bits() { return int(sizeof(void *) * 8); }

int os_bits_for_machine(const char *machine) {
  // A 32-bit process on a 64-bit kernel still sees the kernel's name here.
  static const char *const wide[] = {"x86_64",  "amd64",   "aarch64", "aarch64_be", "arm64",
                                     "ppc64",   "ppc64le", "s390x",   "mips64",     "riscv64",
                                     "sparc64", "ia64",    "alpha",   "parisc64",   "loongarch64"};
  if (!machine)
    return 32;
  // Whole names are compared, case included: "x86_64" gives 64, while "i686" and "armv7l" give 32.
  for (const char *m : wide)
    if (std::strcmp(machine, m) == 0)
      return 64;
  return 32;
}

int os_bits() {
  struct utsname u;
  if (::uname(&u) != 0)
    return process_bits();
  return os_bits_for_machine(u.machine);
}

int cpu_bits() {
  platform::CpuidLeaf r;
  // Leaf 0x80000000 returns the highest extended leaf in EAX. It is asked first so that leaf
  // 0x80000001 is read only where the processor has it.
  if (!platform::cpuidLeaf(0x80000000u, r) || r.eax < 0x80000001u)
    return 32;
  if (!platform::cpuidLeaf(0x80000001u, r))
    return 32;
  return (r.edx & (1u << 29)) ? 64 : 32;
}

QString os_name() { return QStringLiteral("Unknown operation system"); }

// ---- graphics processors

QList<GpuInfo> gpu_infos;

QStringList gpu_names() {
  QStringList names;
  for (const GpuInfo &g : gpu_infos)
    names << g.vendor_name;
  return names;
}

namespace {
const uint16_t kIntel4000[] = {
    0x0402, 0x0406, 0x0412, 0x0416, 0x041A, 0x041E, 0x0A06, 0x0A0E, 0x0A16, 0x0A1E, 0x0A26, 0x0A2E,
    0x0D22, 0x0D26, 0x1606, 0x1616, 0x161E, 0x1622, 0x1626, 0x162A, 0x162B, 0x162D, 0x162E, 0x1632,
    0x1636, 0x163A, 0x163B, 0x163D, 0x163E, 0x1912, 0x1916, 0x1918, 0x1919, 0x191B, 0x191D, 0x191E,
    0x191F, 0x1921, 0x1926, 0x1927, 0x192B, 0x192D, 0x1932, 0x193A, 0x193B, 0x193D, 0x2E02, 0x2E03,
    0x2E12, 0x2E13, 0x2E22, 0x2E23, 0x2E32, 0x2E33, 0x2E42, 0x2E43, 0x2E92, 0x2E93};
const uint16_t kFireProW[] = {0x6608, 0x6649, 0x682C, 0x692B};
const uint16_t kFireProV[] = {0x3E54, 0x3E74, 0x5550, 0x5551, 0x5570, 0x5571, 0x5B64, 0x5B74,
                              0x5D50, 0x5D70, 0x5E48, 0x5E68, 0x68A9, 0x68C8, 0x7104, 0x7105,
                              0x710E, 0x710F, 0x7124, 0x7125, 0x712E, 0x712F, 0x7152, 0x7153,
                              0x7172, 0x7173, 0x71D2, 0x71DA, 0x71F2, 0x71FA, 0x940A, 0x940B,
                              0x940F, 0x9456, 0x9511, 0x958C, 0x958D, 0x95CC};
// The counts guard the tables against an entry lost or added by accident; a deliberate change must
// adjust the number too.
static_assert(sizeof(kIntel4000) / sizeof(kIntel4000[0]) == 58, "Intel id count");
static_assert(sizeof(kFireProV) / sizeof(kFireProV[0]) == 38, "FirePro V id count");

template <size_t N> bool inSet(const uint16_t (&set)[N], uint16_t id) {
  return std::find(std::begin(set), std::end(set), id) != std::end(set);
}
const QString kUnknown = QStringLiteral("<UNKNOWN>");
} // namespace

// Flag and class letter are reset first, so a record can be classified again after its ids change.
// The flag does not promise a model name: an ATI device in neither table is classified with model
// "<UNKNOWN>" and letter '0', the digit character. Vendor 0x1002 with device 0x6649 gives "FIREPRO
// W" and '0'; an unlisted vendor stays unclassified with 'G'.
void GpuInfo::classify() {
  classified = false;
  class_letter = 'G';
  switch (vendor_id) {
  case 0x8086:
    vendor_name = QStringLiteral("INTEL");
    classified = inSet(kIntel4000, device_id);
    model_name = classified ? QStringLiteral("4000") : kUnknown;
    break;
  case 0x10DE:
    vendor_name = QStringLiteral("NVIDIA");
    model_name = kUnknown;
    classified = true;
    break;
  case 0x1002:
    vendor_name = QStringLiteral("ATI");
    classified = true;
    if (inSet(kFireProW, device_id)) {
      model_name = QStringLiteral("FIREPRO W");
      class_letter = '0';
    } else if (inSet(kFireProV, device_id)) {
      model_name = QStringLiteral("FIREPRO V");
      class_letter = 'G';
    } else {
      model_name = kUnknown;
      class_letter = '0';
    }
    break;
  default:
    vendor_name = kUnknown;
    model_name = kUnknown;
    break;
  }
}

// Zero also stands for failure, so "0000" and malformed text look alike to the caller. With bytes
// = 2, "10DE" gives 0x10DE, while "0x1F" has the right length but is rejected at the x.
unsigned int parse_hex_id(const QByteArray &text, int bytes) {
  if (bytes <= 0 || bytes > int(sizeof(unsigned int)) || text.size() != 2 * bytes)
    return 0;
  bool ok = false;
  unsigned int v = text.toUInt(&ok, 16);
  // toUInt accepts a "0x" prefix and blanks; only hex digits count here.
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return 0;
  return ok ? v : 0;
}
