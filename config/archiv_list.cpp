/*
 * Holds the archives, burners and receivers as process-wide state and decides which archive is
 * current. Configuration reading fills archivList; tenant rights then switch Mandant entries on or
 * off, and isUsable() derives from them whether an archive may become current. setCurrent() puts a
 * choice into effect: it copies host, address and web login into the loader globals, rebuilds the
 * burner list and only then emits currentChanged. pickCurrent() relies on it to find a replacement
 * once the current archive has no enabled tenant left. ARCHIV pointers handed out belong to
 * archivList and dangle after clear().
 */
#include "config/archiv_list.h"

#include "core/config_record.h"
#include "core/loader_globals.h"
#include "core/log/logging.h"
#include "core/server_dns.h"

#include <QAction>
#include <QCoreApplication>
#include <QHostInfo>
#include <algorithm>
#include <cstring>

namespace {

const QByteArray kDicomdirId = QByteArrayLiteral("@DICOMDIR");

// QSet has no defined iteration order, so sorting here is what makes texts and menus built from
// codes repeatable.
template <typename T> QList<T> sortedValues(const QSet<T> &set) {
  QList<T> l = set.values();
  std::sort(l.begin(), l.end());
  return l;
}

// Trailing blanks, line feeds and carriage returns cut off.
QByteArray trimmedServerText(const QString &text) {
  // Example: "pacs1 \r\n" has 8 bytes; the loop takes n down to 5 and "pacs1" remains. Blanks at
  // the front or inside stay, which setCurrent() relies on to refuse such a host.
  QByteArray b = text.toLocal8Bit();
  int n = b.size();
  while (n > 0 && (b[n - 1] == ' ' || b[n - 1] == '\n' || b[n - 1] == '\r'))
    --n;
  b.truncate(n);
  // Never null: a made-current archive always gives a server text.
  if (b.isNull())
    b = QByteArray("");
  return b;
}

} // namespace

// ---- Mandant ---------------------------------------------------------------

Mandant::Mandant(const QString &name, const QByteArray &codes) : name(name), enabled(true) {
  setCodes(codes);
}

void Mandant::setCodes(const QByteArray &text) {
  codes.clear();
  for (const QByteArray &piece : text.split('\\'))
    codes.insert(piece);
}

QByteArray Mandant::codesText() const {
  QByteArray out;
  const QList<QByteArray> l = sortedValues(codes);
  // The separator depends on the index, not on whether out is empty: the codes "" and "A" must
  // give "\A", which setCodes() splits back into the same two codes.
  for (int i = 0; i < l.size(); ++i) {
    if (i)
      out += '\\';
    out += l[i];
  }
  return out;
}

bool isAlleMandantenName(const QString &name) {
  return name.compare(QLatin1String("Alle Mandanten"), Qt::CaseInsensitive) == 0;
}

// ---- DicomReceiver ---------------------------------------------------------

DicomReceiver::DicomReceiver(const QString &name, const QString &host, int port,
                             const QString &ae_title, const QString &own_ae_title, int flags)
    : name(name), host(host), port(port < 0 ? 104 : port),
      ae_title(ae_title.isEmpty() ? QStringLiteral("ANY-SCP") : ae_title),
      own_ae_title(own_ae_title.isEmpty() ? QStringLiteral("TOLVAR") : own_ae_title), active(true),
      flags(flags) {
  // The members are tested through this-> because the parameters of the same name still hold the
  // raw input, before defaults. Two empty titles become "ANY-SCP" and "TOLVAR", which differ, so
  // they do not count as a web node.
  if (!(this->flags & kDicomReceiverViaHttp) && this->ae_title == this->own_ae_title &&
      (this->ae_title == QLatin1String("HTTP") || this->ae_title == QLatin1String("HTTPS")))
    this->flags |= kDicomReceiverViaHttp;
}

// ---- ARCHIV ----------------------------------------------------------------

ARCHIV::ARCHIV(const QByteArray &id, const QString &menu_name, const QString &dns_name,
               int protocol) {
  init(id, menu_name, dns_name, protocol);
}

// Sets identity and protocol only; tenants, login, burners and an already resolved address stay as
// they are.
void ARCHIV::init(const QByteArray &id, const QString &menu_name, const QString &dns_name,
                  int protocol) {
  this->id = id;
  this->menu_name = menu_name;
  this->dns_name = dns_name;
  cgidbsrv_path = QStringLiteral("/cgi-bin/cgidbsrv");
  this->protocol = protocol;
  // With another protocol, such as -1, port keeps its value, which is 0 in a new object.
  if (protocol == 0)
    port = 80;
  else if (protocol == 1)
    port = 443;
  alle_mandanten = false;
}

// The id follows the host, the display name only while it is empty. On an empty record
// setHost("pacs1") sets all three texts to "pacs1"; a later setHost("pacs2") changes host and id
// but leaves the menu name "pacs1".
void ARCHIV::setHost(const QString &host) {
  if (dns_name == host)
    return;
  if (menu_name.isEmpty())
    menu_name = host;
  dns_name = host;
  id = host.toUtf8();
}

// A failed lookup leaves address_private null, so the next call tries again; only a success is
// cached.
QHostAddress ARCHIV::hostAddress() {
  if (!address_private.isNull())
    return address_private;
  const QByteArray name = dns_name.toLatin1();
  if (name.startsWith(kDicomdirId))
    return address_private;
  // all_of is true for an empty name, so an archive without a host takes the numeric branch and
  // gets a null address without a lookup. An IPv6 address with hex letters, such as fe80::1, goes
  // through QHostInfo instead.
  const bool numeric = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == ':';
  });
  if (numeric) {
    address_private.setAddress(QString::fromLatin1(name));
    return address_private;
  }
  // fromName() blocks the calling thread until the lookup ends.
  const QHostInfo info = QHostInfo::fromName(QString::fromLatin1(name));
  if (!info.addresses().isEmpty())
    address_private = info.addresses().first();
  return address_private;
}

void ARCHIV::addMandant(const QString &name, const QByteArray &codes) {
  mandanten.append(Mandant(name, codes));
}

// Only switches tenants on. Tenants not named keep their flag, so a caller that wants exactly this
// list must first call setAllMandantenEnabled(false), as afterLastLine() does. The code set, in
// contrast, is rebuilt from the matching tenants alone.
void ARCHIV::enableMandanten(const QStringList &names) {
  enabled_codes.clear();
  alle_mandanten = false;
  // One "Alle Mandanten" among the names enables all tenants of the archive, but alle_mandanten is
  // set only if the archive itself has a tenant of that name.
  const bool all = std::any_of(names.begin(), names.end(), isAlleMandantenName);
  for (const QString &n : names) {
    for (Mandant &m : mandanten) {
      if (all || m.name == n) {
        m.enabled = true;
        enabled_codes.unite(m.codes);
        if (isAlleMandantenName(m.name))
          alle_mandanten = true;
      }
    }
  }
}

void ARCHIV::setAllMandantenEnabled(bool enabled) {
  enabled_codes.clear();
  alle_mandanten = false;
  for (Mandant &m : mandanten) {
    if (isAlleMandantenName(m.name))
      alle_mandanten = enabled;
    // The default tenant keeps the flag it had, so locking all others can still leave the archive
    // usable through it.
    if (m.name != default_mandant) {
      m.enabled = enabled;
      if (enabled)
        enabled_codes.unite(m.codes);
    }
  }
}

// A list with one null string means no filter, while an empty list means that no code is enabled;
// callers must keep the two apart.
QStringList ARCHIV::enabledMandantCodes() const {
  if (alle_mandanten)
    return QStringList{QString()};
  QStringList out;
  for (const QByteArray &c : sortedValues(enabled_codes))
    out << QString::fromUtf8(c);
  return out;
}

// The member is a snapshot: later changes to the tenants reach it only through another call.
void ARCHIV::updateEnabledMandantCodes() { enabled_mandant_codes = enabledMandantCodes(); }

int ARCHIV::mandantCount(bool onlyEnabled) const {
  if (!onlyEnabled)
    return mandanten.size();
  return int(std::count_if(mandanten.begin(), mandanten.end(),
                           [](const Mandant &m) { return m.enabled; }));
}

QList<QAction *> ARCHIV::createMandantActions(QObject *parent, bool onlyEnabled) const {
  QList<QAction *> out;
  bool seenSpecial = false;
  for (const Mandant &m : mandanten) {
    if (onlyEnabled && !m.enabled)
      continue;
    QString text = m.name;
    if (m.name == QLatin1String("Alle Mandanten")) {
      text = QCoreApplication::translate("QObject", "Alle Mandanten");
      seenSpecial = true;
    } else if (m.name == QLatin1String("Alle meine Mandanten")) {
      text = QCoreApplication::translate("QObject", "Alle meine Mandanten");
      seenSpecial = true;
    }
    QStringList data;
    for (const QByteArray &c : sortedValues(m.codes))
      data << QString::fromUtf8(c);
    auto *a = new QAction(text, parent);
    a->setData(data);
    out << a;
  }
  // Adds a combined entry when no listed tenant already plays that part. Codes are counted, not
  // tenants: with {"A"} enabled the entry would only repeat a single tenant, with {"A","B"} it
  // offers both at once.
  if (!seenSpecial && enabled_codes.size() >= 2) {
    QStringList data;
    for (const QByteArray &c : sortedValues(enabled_codes))
      data << QString::fromUtf8(c);
    auto *a = new QAction(QCoreApplication::translate("QObject", "Alle meine Mandanten"), parent);
    a->setData(data);
    out << a;
  }
  return out;
}

bool ARCHIV::isUsable() const {
  if (mandanten.isEmpty())
    return true;
  return std::any_of(mandanten.begin(), mandanten.end(),
                     [](const Mandant &m) { return m.enabled; });
}

// ---- globals ---------------------------------------------------------------

QList<CdBurner> cdBurners;
QList<CdBurner> currentCdBurners;
ArchivList archivList;
QList<DicomReceiver> dicom_receiver;
DicomReceiver archivReceiver;
DicomReceiver dicom_internet;
QList<DicomReceiver> dicom_local_archiv_external_objects;
QMap<QByteArray, QByteArray> mandanten_blacklist;

// Own burners come first and are all kept; a site burner is added only if its host and job
// directory are new. Own h1#/a with site h1#/a, h2#/b, h2#/b gives h1#/a, h2#/b.
void rebuildCurrentCdBurners() {
  currentCdBurners = archivList.current ? archivList.current->cd_burners : QList<CdBurner>();
  QSet<QString> keys;
  for (const CdBurner &b : currentCdBurners)
    keys.insert(b.key());
  for (const CdBurner &b : cdBurners) {
    if (keys.contains(b.key()))
      continue;
    currentCdBurners.append(b);
    keys.insert(b.key());
  }
}

// No currentChanged is emitted, and mandanten_blacklist stays because it belongs to the rights.
void resetArchivState() {
  archivList.clear();
  cdBurners.clear();
  currentCdBurners.clear();
  dicom_receiver.clear();
  archivReceiver = DicomReceiver();
  dicom_internet = DicomReceiver();
  dicom_local_archiv_external_objects.clear();
}

// ---- ArchivList ------------------------------------------------------------

ArchivList::ArchivList() : QObject(nullptr) { qRegisterMetaType<ARCHIV *>(); }

ArchivList::~ArchivList() {
  // Other translation units' globals (servername) may already be gone at
  // exit, so only the archives are released here.
  qDeleteAll(archives);
  archives.clear();
  current = nullptr;
}

// The UTF-8 name doubles as id, and unlike defineArchiv() nothing checks for a duplicate.
ARCHIV *ArchivList::add(const QString &name, const QString &host, int protocol) {
  auto *a = new ARCHIV(name.toUtf8(), name, host, protocol);
  archives.append(a);
  return a;
}

ARCHIV *ArchivList::defineArchiv(const QByteArray &id, const QString &name, const QString &host,
                                 int protocol) {
  for (ARCHIV *a : archives) {
    if (a && a->id == id) {
      // The entry is returned unchanged and the other arguments are ignored, so afterLastLine()
      // can ask for the external CD twice in one run.
      if (id == kDicomdirId)
        return a;
      qFatal("Archiv %s doppelt definiert\n", log_text(id).constData());
    }
  }
  auto *a = new ARCHIV(id, name, host, protocol);
  archives.append(a);
  return a;
}

void ArchivList::clear() {
  qDeleteAll(archives);
  archives.clear();
  current = nullptr;
  currentCdBurners.clear();
  servername = QByteArray();
}

// On a false return the current archive stays what it was and no signal is sent.
bool ArchivList::setCurrent(ARCHIV *archive) {
  if (!archive || !archive->isUsable())
    return false;
  dicomdir_path = QByteArray();
  // A blank inside a host name is refused; blanks that the trimming below
  // removes (hosts written with a trailing blank) are not.
  const QByteArray server = trimmedServerText(archive->dns_name);
  if (server.contains(' ')) {
    qWarning("%s%s", qPrintable(QCoreApplication::translate("ArchivList", "Archivname ungültig: ")),
             log_text(archive->dns_name).constData());
    return false;
  }
  servername = server;
  backup_servername = trimmedServerText(archive->backup_dns_name);
  // The address found is kept in the archive, so switching back to it later just copies it. A
  // failed check does not stop the switch; the archive becomes current without an address.
  if (archive->address_private.isNull()) {
    if (check_server_dns(false) == 0)
      archive->address_private = server_address;
  } else {
    server_address = archive->address_private;
  }
  // The login in use is saved into the archive being left before the globals are overwritten
  // below; otherwise it would be lost on the way back. A login the archive already has is not
  // replaced. When the same archive is chosen again, the saved values are read straight back.
  ARCHIV *previous = current;
  if (previous && previous->protocol == 1 && previous->https_user.isEmpty() &&
      !https_login_user.isEmpty()) {
    previous->https_user = https_login_user;
    previous->https_password = https_login_password;
  }
  if (archive->protocol != -1) {
    https_login_user = archive->https_user;
    https_login_password = archive->https_password;
    note_login_secrets();
  }
  current = archive;
  // Reads archivList.current, so it must follow the assignment, and it precedes the signal so that
  // receivers see the new burners.
  rebuildCurrentCdBurners();
  emit currentChanged(archive);
  return true;
}

// Keeps a usable current archive, and also an unusable one if there is no other. The loop ends
// after at most two passes, since only a current archive that is not in the list leads to a second
// one.
void ArchivList::pickCurrent() {
  for (;;) {
    if (!current) {
      for (ARCHIV *a : archives)
        if (setCurrent(a))
          return;
      return;
    }
    if (current->isUsable() || archives.size() < 2)
      return;
    const int pos = archives.indexOf(current);
    if (pos < 0) {
      current = nullptr;
      rebuildCurrentCdBurners();
      continue;
    }
    const int n = archives.size();
    // Walks the list as a ring from the neighbour on: with n = 4 and pos = 2 it tries 3, 0, 1. If
    // none is accepted, the old archive stays current.
    for (int step = 1; step < n; ++step) {
      ARCHIV *a = archives[(pos + step) % n];
      if (a && a->isUsable() && setCurrent(a))
        return;
    }
    return;
  }
}

// Emits even if nothing changed, since the tenants may have. Receivers must expect nullptr and a
// second signal after the one from setCurrent().
void ArchivList::refreshCurrent() {
  pickCurrent();
  emit currentChanged(current);
}

ARCHIV *ArchivList::findByHost(const QString &host) const {
  for (ARCHIV *a : archives)
    if (a && a->dns_name == host)
      return a;
  return nullptr;
}

// Ignores case, while defineArchiv() compares exactly: "abc" and "ABC" can both be defined, and
// the first in the list is found.
ARCHIV *ArchivList::findById(const QByteArray &id) const {
  // QByteArray::toUpper follows the Latin-1 rule.
  const QByteArray wanted = id.toUpper();
  for (ARCHIV *a : archives)
    if (a && a->id.toUpper() == wanted)
      return a;
  return nullptr;
}

// Not const because hostAddress() may resolve and store addresses, which can take one blocking
// lookup per archive.
bool ArchivList::containsAddress(const QHostAddress &address) {
  for (ARCHIV *a : archives)
    if (a && a->hostAddress() == address)
      return true;
  return false;
}

ARCHIV *ArchivList::findByHouseId(int houseId) const {
  for (ARCHIV *a : archives)
    if (a && a->isUsable() && a->houseid_active == houseId)
      return a;
  return nullptr;
}

ARCHIV *ArchivList::localHouseArchiv() const {
  // Both ids start as -1, so without the test for -1 an archive with no house set would count as
  // the local one.
  for (ARCHIV *a : archives)
    if (a && a->isUsable() && a->houseid_active != -1 && a->houseid_active == a->houseid_local)
      return a;
  return nullptr;
}

void ArchivList::setAllMandantenEnabled(bool enabled) {
  for (ARCHIV *a : archives)
    if (a && a->id != kDicomdirId)
      a->setAllMandantenEnabled(enabled);
}

// Adds to what is enabled, like enableMandanten(). The current archive is not re-evaluated here;
// refreshCurrent() does that.
void ArchivList::applyMandantList(const QStringList &names) {
  QStringList distinct = names;
  distinct.removeDuplicates();
  for (ARCHIV *a : archives)
    if (a && a->id != kDicomdirId)
      a->enableMandanten(distinct);
}

QByteArray ArchivList::dump() const {
  QByteArray out;
  for (const ARCHIV *a : archives) {
    if (!a)
      continue;
    out += "archiv: " + a->menu_name.toLatin1() + "," + a->dns_name.toLatin1() + ",";
    // Only HTTPS is written out; protocols 0 and -1 both leave the field after the last comma
    // empty.
    if (a->protocol == 1)
      out += "https";
    out += "\n";
    for (const Mandant &m : a->mandanten)
      out += "mandant: " + m.name.toLatin1() + "," + m.codesText() + "\n";
    if (!a->default_mandant.isEmpty())
      out += "default_mandant: " + a->default_mandant.toLatin1() + "\n";
    if (!a->highspeed_fssrv_proxy.isNull())
      out += "highspeed_fssrv_proxy: " + a->highspeed_fssrv_proxy.toString().toLatin1() + "\n";
  }
  return out;
}

int ArchivList::description(char *buffer, int size) const {
  if (!buffer || size <= 0)
    return 0;
  QByteArray text;
  for (const ARCHIV *a : archives) {
    if (!a)
      continue;
    text += "- " + a->menu_name.toLocal8Bit() + " : ";
    text += a->dns_name.toLocal8Bit() + " ";
    if (!a->backup_dns_name.isEmpty())
      text += " (Backup: " + a->backup_dns_name.toLocal8Bit() + ") ";
    if (a->mandanten.isEmpty())
      text += ", Kein Mandant";
    for (const Mandant &m : a->mandanten) {
      if (m.enabled)
        text += m.name.toLocal8Bit() + ", ";
      else
        text += "(gesperrt " + m.name.toLocal8Bit() + "), ";
    }
    text += "\n";
  }
  text += "\n";
  for (auto it = mandanten_blacklist.constBegin(); it != mandanten_blacklist.constEnd(); ++it)
    text += "Blacklist Mandant : " + it.value() + " (" + it.key() + ")\n";
  // Cut to the buffer; the result is what the buffer holds.
  const int n = std::min(text.size(), size - 1);
  // Example: 25 bytes of text and size 10 give n = 9, with the NUL in buffer[9]. Size 1 gives an
  // empty string and returns 0.
  std::memcpy(buffer, text.constData(), size_t(n));
  buffer[n] = '\0';
  return n;
}

QList<QAction *> ArchivList::menuEntries(QObject *parent) const {
  QList<QAction *> out;
  const bool onlyCd = cfg::netzwerk_title == QLatin1String("dicomdironly");
  for (const ARCHIV *a : archives) {
    if (!a)
      continue;
    // Compares by prefix, so ids that merely begin with "@DICOMDIR" are listed too.
    if (onlyCd && !a->id.startsWith(kDicomdirId))
      continue;
    auto *act = new QAction(a->menu_name, parent);
    // The id travels with the action because the menu name need not be unique.
    act->setData(QVariant(a->id));
    out << act;
  }
  return out;
}
