/*
 * Picks the catalogue entry that matches netz_name and carries out its steps, which write
 * configuration keys, rights, archives, receivers and burners straight into global state.
 * entryFor() chooses the entry, and a Runner executes its steps in table order, recursing for
 * rules and named lists. Order matters: a rule is tested when it is reached, so it sees what
 * earlier steps wrote, and archive field steps change the archive added last. When no entry
 * matches, unknownNetwork() either applies a default list or shows a message and ends the process.
 */
#include "sites/site_catalogue.h"

#include "config/archiv_list.h"
#include "config/io/key_store.h"
#include "config/permissions.h"
#include "core/config_record.h"
#include "core/gui/tolvar_core_box.h"
#include "core/loader_globals.h"
#include "core/local_addresses.h"
#include "core/local_user.h"
#include "core/log/logging.h"
#include "sites/site_table.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace sites {

namespace {

// Name of the settings an unknown network gets while a configuration
// server is set.
const QString kDefaultSettings = QStringLiteral("group default_settings");

// Resolved while the step runs, not while the table is parsed, so a ServernameFromOverride step
// changes the host of the steps behind it.
QString hostText(const HostRef &host) {
  // A null servername gives an empty host.
  return host.fromServername ? QString::fromUtf8(servername) : host.text;
}

// A list key without an element index takes one value per element: three values are stored at
// indexes 0, 1 and 2. In the other cases one value is stored, and listIndex is -1 for a key that
// is no list.
void setKey(const Step &step) {
  const cfg::KeyInfo &key = *step.key;
  if (key.type != cfg::KeyType::List || step.listIndex >= 0) {
    storeKeyValue(key, step.listIndex, step.value);
    return;
  }
  const QVariantList values = step.value.toList();
  for (int i = 0; i < values.size(); ++i)
    storeKeyValue(key, i, values.at(i));
}

bool holds(const Condition &cond) {
  bool result = false;
  switch (cond.kind) {
  case CondKind::Name:
    result = netz_name == cond.text;
    break;
  case CondKind::Subnet:
    result = address_in_net(cond.text, cond.mask);
    break;
  case CondKind::LoginPrefix: {
    const QString name = login_name();
    // Without the empty check, an empty login name would match an empty prefix.
    result = !name.isEmpty() && name.startsWith(cond.text, Qt::CaseInsensitive);
    break;
  }
  case CondKind::Group:
    result = group_names().contains(cond.text, Qt::CaseInsensitive);
    break;
  case CondKind::KeyTrue:
    // The cast trusts the key type that parseCondition() checked; a key of another type would be
    // read as the wrong object here and in the next case.
    result = *static_cast<const bool *>(cond.key->storage);
    break;
  case CondKind::KeyEmpty:
    result = cond.key->type == cfg::KeyType::String
                 ? static_cast<const QString *>(cond.key->storage)->isEmpty()
                 : static_cast<const QByteArray *>(cond.key->storage)->isEmpty();
    break;
  case CondKind::ServernameNull:
    // Narrower than the next case: a null QString is also empty, but an empty one need not be
    // null.
    result = servername.isNull();
    break;
  case CondKind::ServernameEmpty:
    result = servername.isEmpty();
    break;
  case CondKind::OverrideEmpty:
    result = server_override.isEmpty();
    break;
  }
  return cond.negate ? !result : result;
}

// Executes steps for one run. Rules and named lists go through the same object, so an archive
// added inside a rule is still the current one behind it.
class Runner {
public:
  explicit Runner(const Catalogue &catalogue) : catalogue_(catalogue) {}
  void run(const std::vector<Step> &steps);
  bool runList(const QString &name);

private:
  void step(const Step &s);
  const Catalogue &catalogue_;
  ARCHIV *archive_ = nullptr; // made by the last archive step
};

void Runner::run(const std::vector<Step> &steps) {
  for (const Step &s : steps)
    step(s);
}

// Returns false for an unknown name and runs nothing. Nested lists cannot loop, because the parser
// accepts only lists defined before the line that applies them.
bool Runner::runList(const QString &name) {
  const auto it = catalogue_.lists.constFind(name);
  if (it == catalogue_.lists.constEnd())
    return false;
  run(it->steps);
  return true;
}

void Runner::step(const Step &s) {
  switch (s.kind) {
  case StepKind::SetKey:
    setKey(s);
    break;
  case StepKind::SetRechteSystem:
    rechte_system = s.rechteSystem;
    break;
  case StepKind::SetRight:
    *s.right = s.flag ? 1 : 0;
    break;
  case StepKind::Apply:
    runList(s.text);
    break;
  case StepKind::Archive:
    // The protocol is -1 for file, 0 for http and 1 for https, as parseArchive() sets it. The
    // returned pointer is the target of the field steps that follow.
    archive_ = archivList.add(s.text, hostText(s.host), s.protocol);
    break;
  case StepKind::Backup:
    // Field steps whose archive was left out by a rule have nothing to change.
    if (archive_)
      archive_->backup_dns_name = hostText(s.host);
    break;
  case StepKind::CgiPath:
    if (archive_)
      archive_->cgidbsrv_path = s.text;
    break;
  case StepKind::Tenant:
    if (archive_)
      archive_->addMandant(s.text, s.bytes);
    break;
  case StepKind::DefaultTenant:
    if (archive_)
      archive_->default_mandant = s.text;
    break;
  case StepKind::House:
    if (archive_)
      archive_->houseid_local = archive_->houseid_active = s.houseId;
    break;
  case StepKind::Proxy:
    if (archive_)
      archive_->highspeed_fssrv_proxy = QHostAddress(s.text);
    break;
  case StepKind::CdArchive:
    archivList.defineArchiv(QByteArrayLiteral("@DICOMDIR"),
                            QCoreApplication::translate("networkconfig", "Externe CD"), QString(),
                            -1);
    break;
  case StepKind::Receiver:
    dicom_receiver.append(
        DicomReceiver(s.text, hostText(s.host), s.port, s.aeTitle, s.ownAeTitle, s.flags));
    break;
  case StepKind::InternetNode:
    // Assigned, not appended: a later internet node replaces the earlier one, while receivers add
    // up.
    dicom_internet =
        DicomReceiver(s.text, hostText(s.host), s.port, s.aeTitle, s.ownAeTitle, s.flags);
    break;
  case StepKind::Burner:
    cdBurners.append(CdBurner(s.text, hostText(s.host), s.jobDir));
    break;
  case StepKind::Blacklist:
    // A second row with the same key replaces the text of the first.
    mandanten_blacklist[s.bytes] = s.text.toUtf8();
    break;
  case StepKind::AllRights:
    setAllPermissions(s.flag);
    break;
  case StepKind::RefreshCurrent:
    archivList.refreshCurrent();
    break;
  case StepKind::ServernameFromOverride:
    servername = server_override;
    break;
  case StepKind::Fatal: {
    QByteArray message = s.text.toUtf8();
    // The parser allows at most one %s, so the network name goes in once. The finished text is
    // passed as an argument, so a percent sign in the name is not read as a format.
    message.replace("%s", log_text(netz_name));
    qFatal("%s", message.constData());
  }
  case StepKind::If:
    // An elif is an If step nested in elseSteps, so this one line handles whole chains.
    run(holds(s.cond) ? s.steps : s.elseSteps);
    break;
  }
}

// The default list needs both a network name and a configuration server. With either one empty,
// the user must confirm the box before qFatal() ends the process.
void unknownNetwork(const Catalogue &catalogue) {
  if (!netz_name.isEmpty() && !cfg::config_server.isEmpty()) {
    Runner(catalogue).runList(kDefaultSettings);
    return;
  }
  QString text = QStringLiteral("Unbekanntes Netz: ") + netz_name;
  if (!cfg::config_server.isEmpty())
    text += QStringLiteral(" configserver: ") + cfg::config_server;
  // The name comes from outside (options, files): never rich text.
  QMessageBox box(QMessageBox::Information, window_title(), text, QMessageBox::Ok, main_widget());
  box.setTextFormat(Qt::PlainText);
  box.exec();
  qFatal("Netzwerk %s unbekannt\n", log_text(netz_name).constData());
}

// The entry a network name selects: the first that matches, or null.
const Entry *entryFor(const Catalogue &catalogue, const QString &name) {
  // Table order decides: if a prefix entry "ab" stands before an exact entry "abc", the name "abc"
  // gets the prefix entry. A prefix entry has exactly one name, which the parser enforces.
  for (const Entry &entry : catalogue.entries) {
    const bool match = entry.prefix ? name.startsWith(entry.names.at(0), Qt::CaseSensitive)
                                    : entry.names.contains(name, Qt::CaseSensitive);
    if (match)
      return &entry;
  }
  return nullptr;
}

} // namespace

void applyCatalogue(const Catalogue &catalogue) {
  // Assigned before the steps run, so a step that sets the same key has the last word.
  cfg::network_code = QByteArrayLiteral("");
  if (const Entry *entry = entryFor(catalogue, netz_name)) {
    Runner(catalogue).run(entry->steps);
    return;
  }
  unknownNetwork(catalogue);
}

bool knowsNetwork(const Catalogue &catalogue, const QString &name) {
  return entryFor(catalogue, name) != nullptr;
}

bool applyNamedList(const Catalogue &catalogue, const QString &name) {
  return Runner(catalogue).runList(name);
}

} // namespace sites

void applySiteCatalogue() { sites::applyCatalogue(sites::builtinCatalogue()); }

bool siteCatalogueKnows(const QString &name) {
  return sites::knowsNetwork(sites::builtinCatalogue(), name);
}

void applySitePresetA() {
  sites::applyNamedList(sites::builtinCatalogue(), QStringLiteral("preset A"));
}
void applySitePresetB() {
  sites::applyNamedList(sites::builtinCatalogue(), QStringLiteral("preset B"));
}
void applySitePresetC() {
  sites::applyNamedList(sites::builtinCatalogue(), QStringLiteral("preset C"));
}
void applySitePresetD() {
  sites::applyNamedList(sites::builtinCatalogue(), QStringLiteral("preset D"));
}
