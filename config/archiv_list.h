// Archives (PACS servers) of the site, their tenants, the current archive,
// the site's CD burners and DICOM receiver nodes.
//
// Two rules where the lists would otherwise be ambiguous:
// - Host texts: making an archive current cuts trailing blanks, line feeds
//   and carriage returns off its host and backup host, so a host written
//   with a trailing blank is accepted; a blank that is left inside the host
//   refuses the archive ("Archivname ungültig: ").
// - Tenant codes are kept as sets. Wherever they come out as a list or a
//   text (codesText, enabledMandantCodes, the tenant menu's data) they are
//   in sorted byte order, not in the order the codes were written, so the
//   same tenants always give the same text.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

class QAction;

// One tenant ("Mandant") of an archive.
struct Mandant {
  QString name;
  QSet<QByteArray> codes; // pieces of the code text split at '\\'
  bool enabled = true;

  Mandant() = default;
  Mandant(const QString &name, const QByteArray &codes);
  // Splits at every backslash; empty pieces count (an empty text is one empty code).
  void setCodes(const QByteArray &text);
  // Codes joined with '\\', in sorted order so the text is reproducible.
  QByteArray codesText() const;
};

// True for the tenant label that stands for "no tenant filter". Any letter
// case counts: site data writes it "Alle Mandanten", the parser upper-cases.
bool isAlleMandantenName(const QString &name);

struct CdBurner {
  QString name;    // display name
  QString host;    // burner host
  QString job_dir; // job directory on that host

  CdBurner() = default;
  CdBurner(const QString &name, const QString &host, const QString &job_dir)
      : name(name), host(host), job_dir(job_dir) {}
  // Two burners are the same burner when host and job directory agree.
  QString key() const { return QStringLiteral("%1#%2").arg(host, job_dir); }
};

constexpr int kDicomReceiverViaHttp = 2; // node reached over HTTP(S)

struct DicomReceiver {
  QString name;
  QString host;
  int port = -1;
  QString ae_title;     // called AE title
  QString own_ae_title; // calling AE title
  bool active = false;
  int flags = 0;

  // Empty record: empty texts, port -1, inactive, flags 0.
  DicomReceiver() = default;
  // Negative port -> 104, empty titles -> "ANY-SCP" / "TOLVAR", active; an
  // "HTTP"/"HTTPS" node (both titles equal) gets kDicomReceiverViaHttp.
  DicomReceiver(const QString &name, const QString &host, int port, const QString &ae_title,
                const QString &own_ae_title, int flags = 0);
};

// One configured archive.
class ARCHIV {
public:
  QByteArray id;           // key; "@DICOMDIR" marks the external-CD pseudo-archive
  QString menu_name;       // display name
  QString dns_name;        // host name or numeric address
  QString backup_dns_name; // backup host
  int protocol = -1;       // -1 file server, 0 HTTP, 1 HTTPS
  QString cgidbsrv_path;   // CGI request path on the web server
  int port = 0;            // web port
  QString https_user;      // web login of this archive
  QString https_password;  // never logged
  QHostAddress highspeed_patientsearch_address;
  QHostAddress highspeed_fssrv_proxy;
  QHostAddress address_private; // resolved dns_name, filled on first need
  QString default_mandant;
  int houseid_local = -1;
  int houseid_active = -1;
  QList<CdBurner> cd_burners; // the archive's own burners
  QList<Mandant> mandanten;   // tenants in definition order
  QStringList enabled_mandant_codes;
  QSet<QByteArray> enabled_codes; // codes of the tenants enabled last time
  bool alle_mandanten = false;    // the all-tenants tenant is enabled: no filter

  // Reached over HTTP or HTTPS, not through the file server.
  bool isWeb() const { return protocol != -1; }
  bool isHttps() const { return protocol == 1; }

  // Parser form: empty texts, protocol -1, port 0.
  ARCHIV() = default;
  ARCHIV(const QByteArray &id, const QString &menu_name, const QString &dns_name, int protocol);

  void init(const QByteArray &id, const QString &menu_name, const QString &dns_name, int protocol);
  void setHost(const QString &host);
  // Resolves dns_name once (numeric addresses without a lookup).
  QHostAddress hostAddress();

  void addMandant(const QString &name, const QByteArray &codes);
  void enableMandanten(const QStringList &names);
  void setAllMandantenEnabled(bool enabled);
  QStringList enabledMandantCodes() const;
  void updateEnabledMandantCodes();
  int mandantCount(bool onlyEnabled) const;
  // The tenant menu; the caller owns the list, the actions have `parent`.
  QList<QAction *> createMandantActions(QObject *parent, bool onlyEnabled) const;

  // No tenants, or at least one enabled.
  bool isUsable() const;
};

Q_DECLARE_METATYPE(ARCHIV *)

class ArchivList : public QObject {
  Q_OBJECT
public:
  ArchivList();
  ~ArchivList() override;

  QList<ARCHIV *> archives; // owned
  ARCHIV *current = nullptr;

  ARCHIV *add(const QString &name, const QString &host, int protocol);
  // Fatal on a duplicate id, except "@DICOMDIR", which returns the existing one.
  ARCHIV *defineArchiv(const QByteArray &id, const QString &name, const QString &host,
                       int protocol);
  // Deletes all archives, no current archive, empties currentCdBurners, servername := null.
  void clear();
  bool setCurrent(ARCHIV *archive);
  void pickCurrent();
  void refreshCurrent();

  ARCHIV *findByHost(const QString &host) const;
  ARCHIV *findById(const QByteArray &id) const;
  bool containsAddress(const QHostAddress &address);
  ARCHIV *findByHouseId(int houseId) const;
  ARCHIV *localHouseArchiv() const;

  void setAllMandantenEnabled(bool enabled);
  void applyMandantList(const QStringList &names);

  // The archives as legacy configuration lines.
  QByteArray dump() const;
  // Readable description of all archives and the tenant blacklist into
  // buffer (never more than size bytes, NUL included); returns the length.
  int description(char *buffer, int size) const;
  QList<QAction *> menuEntries(QObject *parent) const;

signals:
  void currentChanged(ARCHIV *archive);
};

// Process-wide state, in construction order.
extern QList<CdBurner> cdBurners;        // site-wide burners
extern QList<CdBurner> currentCdBurners; // offered for the current archive
extern ArchivList archivList;
extern QList<DicomReceiver> dicom_receiver;
extern DicomReceiver archivReceiver;
extern DicomReceiver dicom_internet;
extern QList<DicomReceiver> dicom_local_archiv_external_objects;
// Tenant blacklist: tenant code -> label, kept in code order; emptied with
// the rights (resetPermissionState).
extern QMap<QByteArray, QByteArray> mandanten_blacklist;

// The current archive's own burners, then the site-wide ones not yet listed.
void rebuildCurrentCdBurners();

// Back to the start-up state (empty list, no burners, empty receivers).
void resetArchivState();
