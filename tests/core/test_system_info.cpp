/*
 * Checks how the program picks a user name and what it reports about processor, kernel and
 * graphics cards. Expected values come from fixed tables or from an independent reading of the
 * same machine through /proc/cpuinfo, uname and the login name. The identity settings and the list
 * of graphics cards outlive a single test, so tests reset the identity before using it and empty
 * the list after filling it.
 */
#include "core/system_info.h"
#include "core/utilities.h"
#include "tests/kit/child_process.h"

#include <QFile>
#include <QSet>
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Returns the words of the first "flags" line, so only the first listed processor counts. An
// unreadable file or a missing line both give an empty set, which the caller takes as a reason to
// skip.
QSet<QString> cpuinfoFlags() {
  QFile f("/proc/cpuinfo");
  if (!f.open(QIODevice::ReadOnly))
    return {};
  for (const QByteArray &line : f.readAll().split('\n')) {
    if (line.startsWith("flags")) {
      QSet<QString> s;
      for (const QString &w :
           QString::fromLatin1(line.mid(line.indexOf(':') + 1)).split(' ', Qt::SkipEmptyParts))
        s.insert(w);
      return s;
    }
  }
  return {};
}

} // namespace

TEST(UserIdentity, ChoiceRules) {
  // A user other than "" or "RemoteSystemUser" wins, then the given name, then the local user.
  // Only the last fallback adds " (local)", leaves the named user empty and switches the query
  // from mu= to su=. The match is case-sensitive, so "remotesystemuser" counts as an ordinary
  // name.
  struct Case {
    const char *user, *given, *name, *display, *named, *query;
  } cases[] = {
      {"", "", "loc", "loc (local)", "", "su=loc"},
      {"RemoteSystemUser", "", "loc", "loc (local)", "", "su=loc"},
      {"RemoteSystemUser", "gina", "gina", "gina", "gina", "mu=gina"},
      {"ulla", "gina", "ulla", "ulla", "ulla", "mu=ulla"},
      {"", "gina", "gina", "gina", "gina", "mu=gina"},
      {"remotesystemuser", "", "remotesystemuser", "remotesystemuser", "remotesystemuser",
       "mu=remotesystemuser"},
  };
  for (const Case &c : cases) {
    UserIdentity::clear();
    // Setting the local user keeps the expected "loc" independent of the account running the
    // tests.
    UserIdentity::set_local_user("loc");
    UserIdentity::set_users(c.user, "second");
    UserIdentity::set_name(c.given);
    EXPECT_EQ(UserIdentity::name(), c.name) << c.user << "/" << c.given;
    EXPECT_EQ(UserIdentity::display_name(), c.display) << c.user << "/" << c.given;
    EXPECT_EQ(UserIdentity::named_user(), c.named) << c.user << "/" << c.given;
    EXPECT_EQ(UserIdentity::query_text(), c.query) << c.user << "/" << c.given;
    // This depends on the user passed in, not on the name chosen: it holds even in the row where
    // "gina" wins.
    EXPECT_EQ(UserIdentity::is_remote_system_user(), QString(c.user) == "RemoteSystemUser");
    EXPECT_EQ(UserIdentity::second_name(), "second");
  }
}

TEST(UserIdentity, LocalUserIsTheLoginNameAndStaysCached) {
  UserIdentity::clear();
  const QString login = login_name();
  ASSERT_FALSE(login.isEmpty());
  EXPECT_EQ(UserIdentity::local_user(), login);
  EXPECT_EQ(UserIdentity::query_text(), "su=" + login);
}

// Root's setuid cannot be undone, so the switch happens in a child process. Exit code 3 means the
// switch failed, 1 a wrong name, 0 success.
TEST(UserIdentityDeathTest, UnknownLoginGivesUnknownAndIsKept) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to become a user without a passwd entry";
  kit::useThreadsafeDeathTests();
  EXPECT_EXIT(
      {
        UserIdentity::clear();
        if (setuid(54321) != 0)
          _exit(3);
        bool ok = login_name().isEmpty() && UserIdentity::local_user() == "unknown";
        UserIdentity::set_users("", "");
        ok = ok && UserIdentity::name() == "unknown" && UserIdentity::local_user() == "unknown";
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The kernel lists SSE3 as "pni", and either SSE4 variant is enough. "lm" marks a 64-bit capable
// processor, whatever the width of this process.
TEST(SystemInfo, ProcessorFlagsMatchProcCpuinfo) {
  const QSet<QString> f = cpuinfoFlags();
  if (f.isEmpty())
    GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  const QString want =
      QString::asprintf("CPU: MMX= %d, SSE= %d, SSE2= %d, SSE3= %d, SSE4= %d, HHT= %d",
                        f.contains("mmx"), f.contains("sse"), f.contains("sse2"), f.contains("pni"),
                        f.contains("sse4_1") || f.contains("sse4_2"), f.contains("ht"));
  EXPECT_EQ(cpu_features_text(), want);
  EXPECT_EQ(cpu_bits(), f.contains("lm") ? 64 : 32);
}

TEST(SystemInfo, Widths) {
  EXPECT_EQ(process_bits(), int(sizeof(void *) * 8));
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(os_bits(), os_bits_for_machine(u.machine));
  // Checked in one direction only, since a 32-bit process can also run on a 64-bit kernel.
  if (process_bits() == 64) {
    EXPECT_EQ(os_bits(), 64); // a 64-bit process runs only on a 64-bit kernel
  }
  EXPECT_EQ(os_name(), "Unknown operation system");
  EXPECT_TRUE(gpu_names().isEmpty());
}

// Names must match exactly: a trailing space, different case or extra characters give 32, as do
// empty and null names.
TEST(SystemInfo, KernelWidthByMachineName) {
  struct Case {
    const char *machine;
    int bits;
  } cases[] = {{"x86_64", 64},  {"aarch64", 64},  {"ppc64le", 64}, {"ppc64", 64},  {"s390x", 64},
               {"riscv64", 64}, {"mips64", 64},   {"alpha", 64},   {"ia64", 64},   {"sparc64", 64},
               {"i386", 32},    {"i686", 32},     {"armv7l", 32},  {"armv8l", 32}, {"s390", 32},
               {"ppc", 32},     {"mips", 32},     {"riscv32", 32}, {"", 32},       {"x86_64 ", 32},
               {"X86_64", 32},  {"x86_6432", 32}, {nullptr, 32}};
  for (const Case &c : cases)
    EXPECT_EQ(os_bits_for_machine(c.machine), c.bits) << (c.machine ? c.machine : "(null)");
}

TEST(SystemInfo, GpuClassification) {
  // An unknown model leaves an Intel card unclassified, but NVIDIA and ATI cards still count as
  // classified. Device 0x0402 is recognised only under Intel's vendor id.
  struct Case {
    uint16_t vendor, device;
    const char *vendorName, *model;
    char letter;
    bool classified;
  } cases[] = {
      {0x8086, 0x0166, "INTEL", "<UNKNOWN>", 'G', false},
      {0x8086, 0x0402, "INTEL", "4000", 'G', true},
      {0x8086, 0x2E93, "INTEL", "4000", 'G', true},
      {0x10DE, 0x1234, "NVIDIA", "<UNKNOWN>", 'G', true},
      {0x1002, 0x6608, "ATI", "FIREPRO W", '0', true},
      {0x1002, 0x692B, "ATI", "FIREPRO W", '0', true},
      {0x1002, 0x3E54, "ATI", "FIREPRO V", 'G', true},
      {0x1002, 0x95CC, "ATI", "FIREPRO V", 'G', true},
      {0x1002, 0x1234, "ATI", "<UNKNOWN>", '0', true},
      {0x1234, 0x0402, "<UNKNOWN>", "<UNKNOWN>", 'G', false},
  };
  for (const Case &c : cases) {
    GpuInfo g;
    g.vendor_id = c.vendor;
    g.device_id = c.device;
    // Both fields start with wrong values, so a classify() that left either untouched would fail.
    g.class_letter = 'x';
    g.classified = !c.classified;
    g.classify();
    EXPECT_EQ(g.vendor_name, c.vendorName) << std::hex << c.vendor << ":" << c.device;
    EXPECT_EQ(g.model_name, c.model) << std::hex << c.vendor << ":" << c.device;
    EXPECT_EQ(g.class_letter, c.letter) << std::hex << c.vendor << ":" << c.device;
    EXPECT_EQ(g.classified, c.classified) << std::hex << c.vendor << ":" << c.device;
  }
  gpu_infos = {GpuInfo{0x10DE, 1, "NVIDIA", "", 'G', true},
               GpuInfo{0x8086, 2, "INTEL", "", 'G', true}};
  EXPECT_EQ(gpu_names(), QStringList({"NVIDIA", "INTEL"}));
  // The list is global; leftover entries would break the empty gpu_names() check in Widths if that
  // test ran later, as with shuffling or repeats.
  gpu_infos.clear();
}

// The text must hold exactly two hex digits per byte, so "10de" with one byte gives 0 instead of a
// truncated value. Prefixes, spaces and bad digits also give 0.
TEST(SystemInfo, ParseHexId) {
  struct Case {
    const char *text;
    int bytes;
    unsigned value;
  } cases[] = {{"10de", 2, 0x10de}, {"10DE", 2, 0x10de}, {"10de", 1, 0},
               {"ab", 1, 0xab},     {"0x1", 2, 0},       {" 1de", 2, 0},
               {"10dg", 2, 0},      {"", 0, 0},          {"ffffffff", 4, 0xffffffffu}};
  for (const Case &c : cases)
    EXPECT_EQ(parse_hex_id(c.text, c.bytes), c.value) << c.text << "/" << c.bytes;
}
