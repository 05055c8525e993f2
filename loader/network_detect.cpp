#include "loader/network_detect.h"

#include "config/config_record.h"
#include "config/network_config.h"
#include "loader/cache_dir.h"
#include "loader/loader_globals.h"
#include "loader/logging.h"
#include "loader/tolvar_core.h"
#include "loader/tolvar_core_box.h"
#include "platform/net_interfaces.h"

#include <QFile>
#include <QHostInfo>
#include <QObject>
#include <QSaveFile>
#include <algorithm>

namespace {

const QString kNetzinfo = QStringLiteral("netzinfo.txt");

QVector<SitePrefixRow> make_table(QVector<SitePrefixRow> rows) {
  // A longer prefix before a shorter one that contains it; rows whose
  // prefixes cannot both match one address keep any order, so a stable sort
  // by length keeps the installation's order wherever it matters.
  std::stable_sort(rows.begin(), rows.end(), [](const SitePrefixRow &a, const SitePrefixRow &b) {
    return a.prefix.size() > b.prefix.size();
  });
  SitePrefixRow loopback;
  loopback.prefix = "127.0.0.1";
  loopback.name = "localhost";
  rows.prepend(loopback);
  return rows;
}

QVector<SitePrefixRow> &table() {
  static QVector<SitePrefixRow> t = make_table({});
  return t;
}

QByteArray row_name(const SitePrefixRow &row, const QHostAddress &address) {
  const int third = int((ipv4_number(address) >> 8) & 0xff);
  switch (row.rule) {
  case SitePrefixRow::TopBitSplit:
    return third >= 128 ? row.name : row.second_name;
  case SitePrefixRow::OctetSetSplit:
    return row.octet_values.contains(third & ~3) ? row.name : row.second_name;
  case SitePrefixRow::Plain:
    break;
  }
  return row.name;
}

void info_ok(const QString &text) {
  titled_message_box(QMessageBox::Information, window_title(), text, {QObject::tr("&OK")}, 0, 0);
}

bool looks_numeric(const QByteArray &text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ':'; });
}

} // namespace

void set_site_network_rows(const QVector<SitePrefixRow> &rows) { table() = make_table(rows); }

const QVector<SitePrefixRow> &site_network_rows() { return table(); }

uint32_t ipv4_number(const QHostAddress &address) {
  bool ok = false;
  const quint32 n = address.toIPv4Address(&ok);
  return ok && address.protocol() == QAbstractSocket::IPv4Protocol ? n : 0;
}

QByteArray site_network_for_addresses(const QList<QHostAddress> &addresses) {
  for (const QHostAddress &a : addresses) {
    const QByteArray text = a.toString().toLatin1();
    for (const SitePrefixRow &row : table())
      if (text.startsWith(row.prefix))
        return row_name(row, a);
  }
  return QByteArray();
}

QList<QHostAddress> local_addresses() { return platform::interfaceAddresses(); }

int detect_network() {
  const QList<QHostAddress> addresses = local_addresses();
  if (cfg::work_offline == 2 || addresses.isEmpty()) {
    info_ok(QObject::tr("Kein Netz\nSchalte auf Offline Betrieb"));
    servername = "127.0.0.1";
    return -1;
  }
  if (netz_name.isEmpty()) {
    const QByteArray found = site_network_for_addresses(addresses);
    netz_name = QString::fromUtf8(found.constData()); // up to the first NUL
    if (netz_name.isEmpty())
      netz_name = QStringLiteral("unknown");
  }
  setup_cache_dir();
  if (netz_name != QLatin1String("localhost")) {
    if (netz_name != QLatin1String("unknown")) {
      QSaveFile out(kNetzinfo);
      if (out.open(QIODevice::WriteOnly)) {
        out.write(netz_name.toLatin1());
        out.commit();
      }
    }
    return 0;
  }
  info_ok(QObject::tr("Nur 127.0.0.0 Netz\nSchalte auf Offline Betrieb"));
  QFile in(kNetzinfo);
  if (in.open(QIODevice::ReadOnly)) {
    // A network name is short; a huge file is not one.
    const QString remembered = QString::fromLatin1(in.read(4096)).trimmed();
    in.close();
    if (remembered.size() < 3)
      QFile::remove(kNetzinfo);
    else
      netz_name = remembered;
  }
  return -1;
}

void build_network_archives() { buildNetworkConfig(); }

int check_server_dns(bool interactive) {
  if (cfg::work_offline == 2)
    return 0;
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
      const int b = titled_message_box(QMessageBox::Question, window_title(), text,
                                       {QObject::tr("&Abbruch"), QObject::tr("&OK")}, 1, 0);
      if (b == 0)
        qFatal("Abbruch wegen DNS Fehler\n");
      qWarning("Offline Betrieb wegen DNS Fehler\n");
    } else {
      titled_message_box(QMessageBox::Critical, window_title(), text, {QObject::tr("&OK")}, 0, 0);
    }
    return -1;
  }
  server_address = info.addresses().first();
  return 0;
}

bool local_address_starts_with(const QString &prefix) {
  for (const QHostAddress &a : local_addresses())
    if (a.toString().startsWith(prefix))
      return true;
  return false;
}

bool local_address_in_net(uint32_t net, uint32_t mask) {
  for (const QHostAddress &a : local_addresses())
    if ((ipv4_number(a) & mask) == net)
      return true;
  return false;
}

bool address_in_net(const QString &net, const QString &mask) {
  return local_address_in_net(ipv4_number(QHostAddress(net)), ipv4_number(QHostAddress(mask)));
}

bool local_address_in_cidr(const QString &cidr) {
  const QStringList parts = cidr.split(QLatin1Char('/'));
  if (parts.size() != 2)
    return false;
  bool ok = false;
  const int n = parts[1].toInt(&ok);
  uint32_t mask = 0;
  if (ok && n >= 32)
    mask = 0xffffffffu;
  else if (ok && n > 0)
    mask = ~((uint32_t(1) << (32 - n)) - 1);
  return local_address_in_net(ipv4_number(QHostAddress(parts[0])), mask);
}

QList<QHostAddress> broadcast_addresses() { return {}; }

uint32_t host_number() {
  for (const QHostAddress &a : local_addresses()) {
    if (a == QHostAddress(QHostAddress::LocalHost) || a.isNull())
      continue;
    return ipv4_number(a);
  }
  return 0;
}
