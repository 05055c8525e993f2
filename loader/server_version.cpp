/*
 * Fetches the server's version text under a length bound and decides whether it can be compared.
 * The fetch passes its buffer to judge_server_version, which needs no server. The result keeps the
 * text apart from the verdict on it, so recorded() can fall back to a fixed version.
 */
#include "loader/server_version.h"

#include "core/loader_globals.h"
#include "core/log/logging.h"
#include "loader/file_functions.h"

#include <QList>

#include <climits>
#include <cstdlib>
#include <memory>

QByteArray ServerVersion::recorded() const { return counts ? text : kUnknownServerVersion; }

ServerVersion judge_server_version(const char *data, qint64 size) {
  ServerVersion v;
  if (!data || size > kMaxVersionText)
    return v;
  v.text = QByteArray(data, int(size));
  // "5" is kept as text but does not count, so recorded() returns kUnknownServerVersion for it.
  v.counts = !v.text.isEmpty() && v.text.contains('.');
  return v;
}

ServerVersion fetch_server_version(const QByteArray &dir) {
  unsigned length = 0;
  qint64 announced = -1;
  // A longer file is not read whole: its first bytes past the bound come back.
  std::unique_ptr<char, void (*)(void *)> data(
      get_remote_file_in_memory(dir.constData(), kServerVersionFile, &length,
                                unsigned(kMaxVersionText), &announced),
      free);
  const qint64 size = qMin<qint64>(length, INT_MAX);
  const ServerVersion v = judge_server_version(data.get(), size);
  // The fetched size only shows that the bound was passed; the announced length is logged when
  // known.
  if (data && size > kMaxVersionText)
    log_message("Version Datei %s/%s auf Server %s zu lang: %d Bytes\n", dir.constData(),
                kServerVersionFile, servername.constData(),
                int(qMin<qint64>(announced >= 0 ? announced : size, INT_MAX)));
  return v;
}

bool version_knows_loaderinfo(const QByteArray &version) {
  const QList<QByteArray> f = version.split('.');
  if (f.size() < 3)
    return false;
  // A field that is no number counts as 0, and fields after the third are ignored.
  const int major = f[0].toInt(), minor = f[1].toInt(), build = f[2].toInt();
  return major > 4 || (major == 4 && minor > 11) || (major == 4 && minor == 11 && build >= 87156);
}

QByteArray version_for_log(const QByteArray &version) {
  if (version.size() <= kVersionLogPrefix)
    return log_text(version);
  // A text of 70 bytes is logged as its first 64 and "... (70 Bytes)".
  return log_text(version.left(kVersionLogPrefix)) + "... (" + QByteArray::number(version.size()) +
         " Bytes)";
}
