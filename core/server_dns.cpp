/*
 * Settles the server's address before it is used: a literal address is stored as it is, a name
 * goes through a host lookup that blocks the caller. A failed lookup switches to offline mode, and
 * from then on further calls return at once.
 */
#include "core/server_dns.h"

#include "core/config_record.h"
#include "core/loader_globals.h"
#include "core/program_boxes_iface.h"

#include <QHostInfo>
#include <QObject>
#include <algorithm>

namespace {

bool looks_numeric(const QByteArray &text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ':'; });
}

} // namespace

int check_server_dns(bool interactive) {
  // Success here leaves server_address untouched.
  if (cfg::work_offline == 2)
    return 0;
  // An empty name fails without a box and without changing the mode.
  if (servername.isEmpty())
    return -1;
  // Numeric addresses, IPv6 ones with hex digits included, need no lookup.
  QHostAddress literal;
  if (looks_numeric(servername) || literal.setAddress(QString::fromLatin1(servername))) {
    server_address = QHostAddress(QString::fromLatin1(servername));
    return 0;
  }
  const QHostInfo info = QHostInfo::fromName(QString::fromUtf8(servername));
  if (info.addresses().isEmpty()) {
    const QString text =
        QObject::tr("DNS Fehler: PACS Server %1 unbekannt - Offline Mode aktiviert")
            .arg(QString::fromUtf8(servername));
    cfg::work_offline = 2;
    if (interactive) {
      // OK is preselected; closing the box counts as button 0, which ends the process through
      // qFatal.
      const int b = showTitledBox(QMessageBox::Question, text,
                                  {QObject::tr("&Abbruch"), QObject::tr("&OK")}, 1, 0);
      if (b == 0)
        qFatal("Abbruch wegen DNS Fehler\n");
      qWarning("Offline Betrieb wegen DNS Fehler\n");
    } else {
      showTitledBox(QMessageBox::Critical, text, {QObject::tr("&OK")}, 0, 0);
    }
    return -1;
  }
  // With several addresses the first one is taken; none is tried out.
  server_address = info.addresses().first();
  return 0;
}
