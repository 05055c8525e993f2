/*
 * Names the site network by matching the machine's addresses against an ordered prefix table, and
 * remembers the last known name in a file. detect_network() leaves its result in the globals
 * netz_name and servername; it returns 0 even for "unknown", and -1 when the start is to go on
 * offline. With loopback alone, the remembered name takes the place of "localhost".
 */
#include "loader/network_detect.h"

#include "core/config_record.h"
#include "core/gui/tolvar_core_box.h"
#include "core/loader_globals.h"
#include "core/log/logging.h"
#include "loader/cache_dir.h"
#include "platform/net_interfaces.h"
#include "sites/network_config.h"

#include <QFile>
#include <QHostInfo>
#include <QObject>
#include <QSaveFile>
#include <algorithm>

namespace {

const QString kNetzinfo = QLatin1String(cache_files::kNetworkInfo);

QVector<SitePrefixRow> make_table(QVector<SitePrefixRow> rows) {
  // A longer prefix before a shorter one that contains it; rows whose
  // prefixes cannot both match one address keep any order, so a stable sort
  // by length keeps the installation's order wherever it matters.
  std::stable_sort(rows.begin(), rows.end(), [](const SitePrefixRow &a, const SitePrefixRow &b) {
    return a.prefix.size() > b.prefix.size();
  });
  // Put in front after the sort, so no site row, however long its prefix, is tried before it.
  SitePrefixRow loopback;
  loopback.prefix = "127.0.0.1";
  loopback.name = "localhost";
  rows.prepend(loopback);
  return rows;
}

QVector<SitePrefixRow> &table() {
  static QVector<SitePrefixRow> t = make_table(sites::builtinPrefixRows());
  return t;
}

QByteArray row_name(const SitePrefixRow &row, const QHostAddress &address) {
  const int third = int((ipv4_number(address) >> 8) & 0xff);
  switch (row.rule) {
  case SitePrefixRow::TopBitSplit:
    return third >= 128 ? row.name : row.second_name;
  case SitePrefixRow::OctetSetSplit:
    // Clearing the low two bits makes 20 to 23 all look up 20, so only multiples of four in
    // octet_values can match.
    return row.octet_values.contains(third & ~3) ? row.name : row.second_name;
  case SitePrefixRow::Plain:
    break;
  }
  return row.name;
}

void info_ok(const QString &text) { information_box(window_title(), text, QObject::tr("&OK")); }

} // namespace

void set_site_network_rows(const QVector<SitePrefixRow> &rows) { table() = make_table(rows); }

const QVector<SitePrefixRow> &site_network_rows() { return table(); }

QByteArray site_network_for_addresses(const QList<QHostAddress> &addresses) {
  for (const QHostAddress &a : addresses) {
    const QByteArray text = a.toString().toLatin1();
    for (const SitePrefixRow &row : table())
      if (text.startsWith(row.prefix))
        return row_name(row, a);
  }
  return QByteArray();
}

int detect_network() {
  const QList<QHostAddress> addresses = local_addresses();
  if (cfg::work_offline == 2 || addresses.isEmpty()) {
    info_ok(QObject::tr("Kein Netz\nSchalte auf Offline Betrieb"));
    servername = "127.0.0.1";
    return -1;
  }
  // A name set beforehand is kept and no table lookup is made.
  if (netz_name.isEmpty()) {
    const QByteArray found = site_network_for_addresses(addresses);
    netz_name = QString::fromUtf8(found.constData()); // up to the first NUL
    if (netz_name.isEmpty())
      netz_name = QStringLiteral("unknown");
  }
  setup_cache_dir();
  if (netz_name != QLatin1String("localhost")) {
    // "unknown" is not stored, so the file keeps the last real name for a later offline start.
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
    // Under three characters counts as no name: the file goes and netz_name stays "localhost".
    if (remembered.size() < 3)
      QFile::remove(kNetzinfo);
    else
      netz_name = remembered;
  }
  return -1;
}

void build_network_archives() { buildNetworkConfig(); }
