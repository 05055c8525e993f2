/*
 * Decides which rights the user holds and keeps them in the table's right bytes. initPermissions
 * picks a source by rechte_system: fixed values, the directory groups, or a rights server client.
 * Text that lists rights goes through one of two parsers, which share the key matching and fill
 * the tenant list and the department sets beside the bytes. Everything lives in globals without
 * locking, so a load first resets what it is about to fill. The evaluate flags must be set before
 * a load, because they change the defaults it applies.
 */
#include "config/permissions.h"

#include "config/archiv_list.h"
#include "config/permission_tables.h"
#include "config/rights_server_iface.h"
#include "core/config_record.h"
#include "core/gui/tolvar_core.h"
#include "core/local_user.h"
#include "core/settings.h"
#include "core/system_info.h"

#include <QHash>
#include <QMetaObject>
#include <algorithm>
#include <cstring>

int rechte_system = 0;
// Becomes 1 when system 3 starts or a user query finds no client, 2 once non-empty assignment text
// was parsed, and 0 again for systems 7 and 8. The value 2 also tells a repeated parse not to
// choose the first archive again.
uint8_t ads_login_state = 0;
uint8_t rights_loaded = 0;
uint8_t evaluate_permission_pstate_view = 0;
uint8_t evaluate_permission_worklist_view = 0;
QStringList permission_mandanten;
QSet<QString> rapport_view_set;
QSet<QString> rapport_edit_set;
QSet<QString> worklist_view_set;
QSet<QByteArray> varnok_merkmal_set;
QStringList permission_groups;
QByteArray permission_user;
QByteArray permission_password;
QString sap_user;

const char kDefaultRightsScrambleKey[] =
    "1e7d57a803995e0e05e0fc1a27a44285ce143d0cec7da5b9c24e7fe3a444a02d";

using namespace Permissions;

namespace {

constexpr int kMaxLineLength = 990;
constexpr int kReportSize = 10000;

// The view right is granted by default while its evaluation is switched off; with the flag on it
// starts denied and has to be granted explicitly.
uint8_t pstateDefault() { return evaluate_permission_pstate_view ? 0 : 1; }

// QSet has no defined iteration order, so the report sorts the names to come out the same each
// time.
template <typename T> QList<T> sortedValues(const QSet<T> &set) {
  QList<T> l = set.values();
  std::sort(l.begin(), l.end());
  return l;
}

// Grants the right of one table row; the dicom_sent key also grants sending
// to the archive.
void grant(const RightRow &row) {
  *row.storage = 1;
  if (row.storage == &Permissions::dicom_sent)
    Permissions::dicom_sent_archiv = 1;
}

// The report-department keys take their valued form "key=..." too, so as a
// plain right they match only the exact line.
bool exactOnly(const RightRow &row) {
  return row.storage == &Permissions::rapport_view || row.storage == &Permissions::rapport_edit;
}

// Grants the first right, in parse order, whose key followed by suffix is
// the line or (for a right that is not exact-only) begins it.
bool grantMatchingRight(const QByteArray &line, const char *suffix) {
  const size_t suffixLength = std::strlen(suffix);
  for (const RightRow *r : parseOrder()) {
    const size_t keyLength = std::strlen(r->key), length = keyLength + suffixLength;
    if (size_t(line.size()) < length || (exactOnly(*r) && size_t(line.size()) != length))
      continue;
    if (std::memcmp(line.constData(), r->key, keyLength) == 0 &&
        std::memcmp(line.constData() + keyLength, suffix, suffixLength) == 0) {
      grant(*r);
      return true;
    }
  }
  return false;
}

// A line cut at its first NUL, as the fixed line buffer did.
QByteArray lineText(const QByteArray &line) {
  const int nul = line.indexOf('\0');
  return nul < 0 ? line : line.left(nul);
}

// The valued keys shared by both rights forms; true when the line was one.
bool applyValuedLine(const QByteArray &line) {
  if (line.startsWith("mandant=")) {
    QByteArray value = line.mid(8);
    const int lf = value.indexOf('\n');
    if (lf >= 0)
      value.truncate(lf);
    for (const QByteArray &part : value.split(','))
      permission_mandanten << QString::fromUtf8(part);
    return true;
  }
  struct Valued {
    const char *key;
    QSet<QString> *set;
  };
  const Valued valued[] = {{"rapport_edit=", &rapport_edit_set},
                           {"rapport_view=", &rapport_view_set},
                           {"worklist_view=", &worklist_view_set}};
  for (const Valued &v : valued) {
    if (line.startsWith(v.key)) {
      v.set->insert(QString::fromLatin1(line.mid(int(std::strlen(v.key)))).trimmed());
      return true;
    }
  }
  if (line.startsWith("varnok_merkmal=")) {
    varnok_merkmal_set.insert(line.mid(15));
    return true;
  }
  return false;
}

} // namespace

namespace Permissions {

bool onlyHttpsAllowed() { return rechte_system == 7 || rechte_system == 8; }

const QList<RightInfo> &rightTable() {
  static const QList<RightInfo> table = [] {
    QList<RightInfo> t;
    for (const RightRow &r : rightRows())
      t << RightInfo{r.var, r.key, r.storage, r.initial};
    return t;
  }();
  return table;
}

// Returns the live right byte, so writing through the pointer changes the right; an unknown key
// gives nullptr. Rows without a key cannot be found here. The index is built once, on the first
// call.
uint8_t *findRight(const QByteArray &key) {
  static const QHash<QByteArray, uint8_t *> index = [] {
    QHash<QByteArray, uint8_t *> h;
    for (const RightRow &r : rightRows())
      if (r.key)
        h.insert(QByteArray(r.key), r.storage);
    return h;
  }();
  return index.value(key, nullptr);
}

} // namespace Permissions

// Not a plain fill: the setall column decides for each row. V takes the given value, KEEP leaves
// the byte alone, and other numbers are stored as they are. PSTATE follows the value only while
// evaluate_permission_pstate_view is on; with the flag off the byte becomes 1 even for
// setAllPermissions(false). The department sets are emptied too, so callers must fill them
// afterwards.
void setAllPermissions(bool value) {
  const uint8_t v = value ? 1 : 0;
  for (const RightRow &r : rightRows()) {
    if (r.setall == V)
      *r.storage = v;
    else if (r.setall == PSTATE)
      *r.storage = evaluate_permission_pstate_view ? v : 1;
    else if (r.setall != KEEP)
      *r.storage = uint8_t(r.setall);
  }
  archivList.setAllMandantenEnabled(value);
  rapport_view_set.clear();
  rapport_edit_set.clear();
  worklist_view_set.clear();
}

void resetPermissions() {
  for (const RightRow &r : rightRows())
    if (r.reset != KEEP)
      *r.storage = uint8_t(r.reset);
}

void grantAllPermissions() { setAllPermissions(true); }

void clearPermissionLists() {
  permission_mandanten.clear();
  rights_loaded = 0;
}

// Tested from the highest right down, so admin alone gives 3 even when the view and edit bytes are
// 0.
int tasklistLevel() {
  if (Permissions::tasklist_admin)
    return 3;
  if (Permissions::tasklist_edit)
    return 2;
  return Permissions::tasklist_view ? 1 : 0;
}

// A higher right includes the lower ones: with only the edit byte set, levels 1 and 2 pass and 3
// fails. Level 0 is the exception, true only for a user with none of the three, and unknown levels
// are refused.
bool tasklistAllowed(int level) {
  const bool view = Permissions::tasklist_view, edit = Permissions::tasklist_edit,
             admin = Permissions::tasklist_admin;
  switch (level) {
  case 0:
    return !view && !edit && !admin;
  case 1:
    return view || edit || admin;
  case 2:
    return edit || admin;
  case 3:
    return admin;
  default:
    return false;
  }
}

int demolistLevel() {
  if (Permissions::demolist_superadmin)
    return 4;
  if (Permissions::demolist_admin)
    return 3;
  if (Permissions::demolist_edit)
    return 2;
  return Permissions::demolist_view ? 1 : 0;
}

bool isRemoteSystemUserMode() {
  return rechte_system == 11 && UserIdentity::is_remote_system_user();
}

// Returns a buffer from new char[] that the caller must release with delete[]. The text is cut to
// 9999 bytes plus the closing NUL.
char *permissionsReport() {
  QByteArray text;
  auto line = [&text](const RightRow &r) {
    // A row is left out when its condition flag is 0, or when the right is denied and its mode is
    // not RALWAYS. RGRANTED1 prints 1 whatever non-zero value the byte holds.
    if (r.cond && !*r.cond)
      return;
    if (r.mode != RALWAYS && *r.storage == 0)
      return;
    const int value = r.mode == RGRANTED1 ? 1 : int(*r.storage);
    text += QByteArray(r.format).replace("%d", QByteArray::number(value));
  };
  auto names = [&text](const char *head, const QSet<QString> &set) {
    text += head;
    for (const QString &n : sortedValues(set))
      text += " " + n.toLocal8Bit() + "\n";
    text += "\n";
  };
  bool setsDone = false;
  for (const RightRow *r : reportOrder()) {
    // The department lists go in once, just before the first row at position 36 or later. Each is
    // printed only while the general right is denied, because that right makes the list redundant.
    if (!setsDone && r->report >= kReportAfterSets) {
      if (!Permissions::rapport_view && !rapport_view_set.isEmpty())
        names("Rapportabteilungen (nur anzeigen) : ", rapport_view_set);
      if (!Permissions::rapport_edit && !rapport_edit_set.isEmpty())
        names("Rapportabteilungen (editierbar) : ", rapport_edit_set);
      setsDone = true;
    }
    line(*r);
  }
  if (!evaluate_permission_worklist_view && !worklist_view_set.isEmpty())
    names("Worklist : ", worklist_view_set);

  char *out = new char[kReportSize];
  const int n = std::min(text.size(), kReportSize - 1);
  std::memcpy(out, text.constData(), size_t(n));
  out[n] = '\0';
  return out;
}

// Only adds grants: the right bytes and department sets keep what they held, so a caller wanting a
// clean start must reset them first. The tenant list is applied to the archives only when at least
// one tenant was named.
void parsePermissionLines(const QList<QByteArray> &lines) {
  permission_mandanten.clear();
  rights_loaded = 0;
  varnok_merkmal_set.clear();
  for (const QByteArray &raw : lines) {
    if (raw.isEmpty() || raw.size() > kMaxLineLength)
      continue;
    const QByteArray line = lineText(raw);
    if (!grantMatchingRight(line, ""))
      applyValuedLine(line);
  }
  if (!permission_mandanten.isEmpty())
    archivList.applyMandantList(QStringList(permission_mandanten));
  rights_loaded = 1;
  emitPermissionsChanged();
}

// Unlike parsePermissionLines this starts from setAllPermissions(false) and expects "key=1". The
// result is 0 for empty text, 1 when every piece of the split counted as unrecognised, 2 when
// errorMessage is set and 3 otherwise. errorMessage is written only if such a line occurs, so it
// should be empty on entry.
int parsePermissionAssignments(const QByteArray &text, QString &errorMessage) {
  setAllPermissions(false);
  varnok_merkmal_set.clear();
  const QList<QByteArray> lines = text.split('\n');
  permission_mandanten.clear();
  rights_loaded = 0;
  int unrecognised = 0;
  for (const QByteArray &raw : lines) {
    if (raw.isEmpty() || raw.size() > kMaxLineLength)
      continue;
    const QByteArray line = lineText(raw);
    if (grantMatchingRight(line, "=1") || applyValuedLine(line))
      continue;
    if (line.startsWith("error_message=")) {
      errorMessage = QString::fromUtf8(line.mid(14));
      continue;
    }
    ++unrecognised;
  }
  if (!permission_mandanten.isEmpty())
    archivList.applyMandantList(QStringList(permission_mandanten));
  // A department that may be edited may also be viewed.
  rapport_view_set.unite(rapport_edit_set);
  if (text.isEmpty())
    return 0;
  // On the first parse without an error, the archives are tried in list order until setCurrent
  // accepts one. Later parses, or one with an error, leave the choice to pickCurrent.
  if (errorMessage.isEmpty() && ads_login_state != 2) {
    for (ARCHIV *a : archivList.archives)
      if (archivList.setCurrent(a))
        break;
  } else {
    archivList.pickCurrent();
  }
  ads_login_state = 2;
  if (unrecognised == lines.size())
    return 1;
  return errorMessage.isEmpty() ? 3 : 2;
}

void permissionsFromGroupNames() {
  const QStringList groups = group_names();
  // Members of the full-rights group leave before anything is touched. The empty test keeps an
  // unset group name from being looked up at all.
  if (!permission_full_rights_group.isEmpty() && groups.contains(permission_full_rights_group))
    return;
  setAllPermissions(false);
  Permissions::mpr = 1;
  Permissions::vrt = 1;
  permission_mandanten.clear();
  rights_loaded = 0;
  // Every matching row contributes, so a user in two mapped groups gets the tenants of both. With
  // no match the user keeps only what setAllPermissions(false) leaves, plus the two rights set
  // above.
  for (const GroupMappingRow &row : permission_group_mapping) {
    if (!groups.contains(row.group))
      continue;
    permission_mandanten << row.mandanten;
    Permissions::db_fenster = 1;
    Permissions::db_kein_abfragelimit = 1;
  }
  if (!permission_mandanten.isEmpty()) {
    archivList.applyMandantList(QStringList(permission_mandanten));
    archivList.refreshCurrent();
  }
  rights_loaded = 1;
}

bool initPermissions() {
  if (cfg::notfall)
    return true;
  // A current archive with a protocol other than -1 also ends the set-up here, leaving the rights
  // as they are.
  if (archivList.current && archivList.current->protocol != -1)
    return true;
  if (rechte_system < 0 || rechte_system > 11)
    qFatal("Unknown Permission system %d !!!\n", rechte_system);
  switch (rechte_system) {
  case 0:
    // System 0 sets only this right; the other bytes keep their present values.
    Permissions::pstate_view = pstateDefault();
    break;
  case 1:
    setAllPermissions(false);
    break;
  case 2:
    setAllPermissions(true);
    break;
  case 3:
    ads_login_state = 1;
    setAllPermissions(false);
    // The login is read but not used: the rights stay denied.
    return true;
  case 4: {
    QStringList groups;
    permissionsFromGroupList(groups);
    break;
  }
  case 5:
    permissionsFromGroupNames();
    break;
  case 6: {
    // The query takes its list by non-const reference, so it gets a copy and permission_groups
    // stays as configured.
    QStringList groups = permission_groups;
    permissionsFromGroupList(groups);
    break;
  }
  case 7:
  case 8:
    // Grant first, then let the https78 column override single rows. A DSENT78 row ends as 1 in
    // system 8 and 0 in system 7, while a KEEP row retains what setAllPermissions gave it.
    setAllPermissions(true);
    for (const RightRow &r : rightRows()) {
      if (r.https78 == KEEP)
        continue;
      if (r.https78 == PSTATE)
        *r.storage = pstateDefault();
      else if (r.https78 == DSENT78)
        *r.storage = rechte_system == 8 ? 1 : 0;
      else
        *r.storage = uint8_t(r.https78);
    }
    ads_login_state = 0;
    break;
  case 9:
    permissionsFromServerForUser(sap_user);
    break;
  case 10:
    permissionsFromServerForLoginUser();
    break;
  case 11:
    permissionsFromServerForRemoteSystemUser();
    break;
  }
  archivList.refreshCurrent();
  return true;
}

void emitPermissionsChanged() {
  // Nothing offers this method today; look first, so no warning is logged.
  QObject *core = TolvarCore::instance();
  // The direct connection runs the method before this call returns, so the rights must be complete
  // by then.
  if (core && core->metaObject()->indexOfMethod("permissionsChanged()") >= 0)
    QMetaObject::invokeMethod(core, "permissionsChanged", Qt::DirectConnection);
}

// The setting counts only if it is exactly 64 hex digits; otherwise the built-in key is used.
// scrambleString relies on that length when it indexes with i % 64. The digits serve as characters
// and are not decoded to bytes.
QByteArray rightsScrambleKey() {
  QString value;
  if (!settingsApplicationName.isEmpty() && startupSettingString(value, "rights_scramble_key")) {
    const QByteArray key = value.toLatin1();
    const bool hex =
        key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        });
    if (hex)
      return key;
  }
  return QByteArray(kDefaultRightsScrambleKey);
}

void scrambleString(char *text) {
  if (!text || !*text)
    return;
  const QByteArray key = rightsScrambleKey();
  // Measured before the loop, because a byte equal to its key character becomes NUL and would end
  // a later strlen early.
  const size_t n = std::strlen(text);
  for (size_t i = 0; i < n; ++i)
    text[i] = char(text[i] ^ key[int(i % 64)]);
}

// Takes the initial column, not the reset column resetPermissions uses, and has no KEEP case, so
// each byte is overwritten. The rights server client stays registered.
void resetPermissionState() {
  for (const RightRow &r : rightRows())
    *r.storage = uint8_t(r.initial);
  rechte_system = 0;
  ads_login_state = 0;
  rights_loaded = 0;
  evaluate_permission_pstate_view = 0;
  evaluate_permission_worklist_view = 0;
  permission_mandanten.clear();
  rapport_view_set.clear();
  rapport_edit_set.clear();
  worklist_view_set.clear();
  varnok_merkmal_set.clear();
  permission_groups.clear();
  permission_user.clear();
  permission_password.clear();
  sap_user.clear();
  mandanten_blacklist.clear();
  permission_full_rights_group.clear();
  permission_group_mapping.clear();
}

// ---- rights server forwarders ----------------------------------------------

namespace {
RightsServerClient *g_rightsClient = nullptr;

// What a failed query leaves: every right denied, no tenant, nothing loaded.
bool queryFailed() {
  setAllPermissions(false);
  clearPermissionLists();
  return false;
}
} // namespace

// Returns the previous client so that a caller can put it back. Nothing here deletes a client, so
// the caller keeps ownership and must keep it alive while registered. Passing nullptr makes the
// forwarders below take the queryFailed path.
RightsServerClient *setRightsServerClient(RightsServerClient *client) {
  RightsServerClient *old = g_rightsClient;
  g_rightsClient = client;
  return old;
}

RightsServerClient *rightsServerClient() { return g_rightsClient; }

bool permissionsFromGroupList(QStringList &groups) {
  return g_rightsClient ? g_rightsClient->fromGroupList(groups) : queryFailed();
}

// Without a client the login state becomes 1 before the rights are withdrawn; the group list and
// login user queries leave that state alone.
bool permissionsFromServerForUser(const QString &user) {
  if (g_rightsClient)
    return g_rightsClient->fromUser(user);
  ads_login_state = 1;
  return queryFailed();
}

bool permissionsFromServerForLoginUser() {
  return g_rightsClient ? g_rightsClient->fromLoginUser() : queryFailed();
}

bool permissionsFromServerForRemoteSystemUser() {
  if (g_rightsClient)
    return g_rightsClient->fromRemoteSystemUser();
  ads_login_state = 1;
  return queryFailed();
}
