// User rights: process-wide right bytes, the lists that narrow them to
// tenants, report departments and worklists, and the permission system.
// Rights are decided on this client; every loader of rights starts from
// setAllPermissions(false), so a failed load leaves everything denied.
#pragma once

#include "config/permission_tables.h" // the right bytes

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>

namespace Permissions {

// Permission systems 7 and 8: the archive is reached over HTTPS only and the
// file-server client refuses to connect.
bool onlyHttpsAllowed();

// Descriptor of one right, in table order.
struct RightInfo {
  const char *var;  // variable name
  const char *key;  // key string that grants it, or nullptr
  uint8_t *storage; // the byte
  int initial;
};
const QList<RightInfo> &rightTable();
// The right granted by a key string (exact), or nullptr.
uint8_t *findRight(const QByteArray &key);

} // namespace Permissions

// Module state.
extern int rechte_system;       // permission system 0..11
extern uint8_t ads_login_state; // 0 not asked, 1 failed, 2 succeeded
extern uint8_t rights_loaded;   // a reply or the group mapping was applied
extern uint8_t evaluate_permission_pstate_view;
extern uint8_t evaluate_permission_worklist_view;
extern QStringList permission_mandanten; // tenants granted by "mandant=" lines
extern QSet<QString> rapport_view_set;   // report departments: view
extern QSet<QString> rapport_edit_set;   // report departments: edit
extern QSet<QString> worklist_view_set;
extern QSet<QByteArray> varnok_merkmal_set;
extern QStringList permission_groups;  // directory groups for system 6
extern QByteArray permission_user;     // system 3
extern QByteArray permission_password; // system 3, never logged
extern QString sap_user;               // system 9

void setAllPermissions(bool value);
void resetPermissions();
void grantAllPermissions();
void clearPermissionLists();

int tasklistLevel(); // 0..3
bool tasklistAllowed(int level);
int demolistLevel(); // 0..4
bool isRemoteSystemUserMode();

// New char[10000] holding a NUL-terminated report; release with delete[].
char *permissionsReport();

// Applies the lines of a rights server reply.
void parsePermissionLines(const QList<QByteArray> &lines);
// Applies a rights text of "key=1" lines; 0 empty text, 1 nothing
// recognised, 2 an error message was given, 3 otherwise.
int parsePermissionAssignments(const QByteArray &text, QString &errorMessage);
// Permission system 5: the fixed mapping of directory groups to tenants.
void permissionsFromGroupNames();
// Applies the permission system rechte_system; always true (fatal outside 0..11).
bool initPermissions();
void emitPermissionsChanged();

// XORs the text in place with the scramble key; applying it twice restores
// the text. The result may hold NUL bytes: keep the length.
void scrambleString(char *text);
// The scramble key: the StartupSettings key "rights_scramble_key" when it
// holds 64 hexadecimal digits, else the built-in default.
QByteArray rightsScrambleKey();
extern const char kDefaultRightsScrambleKey[];

// Back to the start-up state: initial rights, empty lists, system 0.
void resetPermissionState();
