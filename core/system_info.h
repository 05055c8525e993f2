#pragma once

// Who is at the machine and what the machine is.

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>

// The one process-wide user record.
class UserIdentity {
public:
  // user unless empty or "RemoteSystemUser", else given user, else local user.
  static QString name();
  static QString display_name(); // local case: "<local> (local)"
  static QString named_user();   // as name() without the local case
  static QString query_text();   // "mu=<name>" or "su=<local>"
  static QString local_user();   // cached login_name(), "unknown" when empty
  static QString user();
  static QString second_name();
  static QString given_name();
  static void set_users(const QString &user, const QString &second);
  static void set_local_user(const QString &local);
  static void set_name(const QString &given);
  static bool is_remote_system_user();
  // Empties all four texts (the start-up state).
  static void clear();
};

// "CPU: MMX= %d, SSE= %d, SSE2= %d, SSE3= %d, SSE4= %d, HHT= %d"
QString cpu_features_text();
int process_bits(); // width of the running process
int os_bits();      // width of the running kernel, by its machine name
// 64 for the machine names of 64-bit kernels (uname's "x86_64", "aarch64",
// "s390x", ...), else 32.
int os_bits_for_machine(const char *machine);
int cpu_bits();    // 64 with long mode, else 32
QString os_name(); // "Unknown operation system"

struct GpuInfo {
  uint16_t vendor_id = 0;
  uint16_t device_id = 0;
  QString vendor_name;
  QString model_name;
  int class_letter = 'G';
  bool classified = false;
  void classify(); // fills names, class letter and flag from the two ids
};
extern QList<GpuInfo> gpu_infos; // never filled by the loader
QStringList gpu_names();         // vendor names of gpu_infos

// Value of a hex text of exactly 2*bytes characters, else 0.
unsigned int parse_hex_id(const QByteArray &text, int bytes);
