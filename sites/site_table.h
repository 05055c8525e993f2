// The site catalogue as data: an ordered list of entries, each a selector and
// a list of steps, plus named step lists (presets and setting groups) that
// entries apply as one step. The table text is parsed at start-up; the same
// parser takes further rows in the same format, appended after the rows
// already held (see site_table.inc for the format).
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <vector>

namespace cfg {
struct KeyInfo;
}

namespace sites {

// A host text, or "the value servername holds when the step runs".
struct HostRef {
  bool fromServername = false;
  QString text;
};

enum class CondKind {
  Name,            // netz_name equals text, case-sensitive
  Subnet,          // address_in_net(text, mask)
  LoginPrefix,     // login_name() begins with text, letter case ignored
  Group,           // group_names() contains text, letter case ignored
  KeyTrue,         // a bool key is true
  KeyEmpty,        // a text or byte-text key has length 0
  ServernameNull,  // servername is null
  ServernameEmpty, // servername is null or empty
  OverrideEmpty,   // server_override is empty
};

struct Condition {
  CondKind kind = CondKind::Name;
  bool negate = false;
  QString text; // network name, subnet address, login prefix or group name
  QString mask; // subnet mask
  const cfg::KeyInfo *key = nullptr;
};

enum class StepKind {
  SetKey,                 // key (or element listIndex of a list key) := value
  SetRechteSystem,        // rechte_system := rechteSystem
  SetRight,               // rights byte `right` := flag
  Apply,                  // runs the named list `text` (a preset or a setting group)
  Archive,                // ArchivList::add(text, host, protocol); later field steps use it
  Backup,                 // backup host of the last archive
  CgiPath,                // request path of the last archive
  Tenant,                 // ARCHIV::addMandant(text, bytes) on the last archive
  DefaultTenant,          // default tenant label of the last archive
  House,                  // house ids (local and active) of the last archive
  Proxy,                  // fast file-server proxy address of the last archive
  CdArchive,              // the CD pseudo-archive, defined once
  Receiver,               // appended to dicom_receiver
  InternetNode,           // replaces dicom_internet
  Burner,                 // appended to cdBurners
  Blacklist,              // mandanten_blacklist[bytes] := text
  AllRights,              // setAllPermissions(flag)
  RefreshCurrent,         // archivList.refreshCurrent()
  ServernameFromOverride, // servername := a copy of server_override
  Fatal,                  // ends the program; "%s" in text stands for netz_name
  If,                     // cond, then `steps`, else `elseSteps`
};

struct Step {
  StepKind kind = StepKind::SetKey;
  int line = 0; // line in its table text, for messages

  const cfg::KeyInfo *key = nullptr;
  int listIndex = -1; // -1: the whole value
  QVariant value;     // of the key's type; a QVariantList for a whole list

  QString text;       // names, labels, paths, fatal text
  QString aeTitle;    // receiver: called AE title
  QString ownAeTitle; // receiver: calling AE title
  QString jobDir;     // burner job directory
  QByteArray bytes;   // tenant codes, blacklist code
  HostRef host;
  int protocol = 0;     // archive: -1 file server, 0 HTTP, 1 HTTPS
  int port = 0;         // receiver port
  int houseId = 0;      // house id of the archive
  int rechteSystem = 0; // permission system 0 to 11
  int flags = 0;        // receiver flags
  bool flag = false;
  uint8_t *right = nullptr;

  Condition cond;
  std::vector<Step> steps;     // then-branch of If
  std::vector<Step> elseSteps; // else-branch of If
};

struct Entry {
  QStringList names;   // exact names, or the one prefix
  bool prefix = false; // matches every name that begins with names[0]
  std::vector<Step> steps;
  int line = 0;
};

// A preset or a setting group: settings only (keys, rights, other lists).
struct NamedList {
  bool preset = false;
  std::vector<Step> steps;
};

struct Catalogue {
  std::vector<Entry> entries;      // in selection order
  QHash<QString, NamedList> lists; // "preset A", "group standard", ...
};

// Parses table text and appends its entries and named lists to `into`.
// On a fault nothing is appended, `error` (when given) names the line, and
// the result is false. A list may only refer to lists defined before it.
bool parseSiteTable(const QByteArray &text, Catalogue &into, QString *error = nullptr);

// The compiled-in table, parsed on first use. A fault in it is a build
// fault and ends the program.
const Catalogue &builtinCatalogue();
const QByteArray &builtinSiteTableText();

} // namespace sites
