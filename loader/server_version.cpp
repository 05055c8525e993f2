#include "loader/server_version.h"

#include "core/loader_globals.h"
#include "core/log/logging.h"
#include "loader/file_functions.h"

#include <QList>

#include <climits>
#include <cstdlib>

QByteArray fetch_server_version(const QByteArray &dir) {
  unsigned length = 0;
  qint64 announced = -1;
  // A longer file is not read whole: its first bytes past the bound come back.
  char *data = get_remote_file_in_memory(dir.constData(), kServerVersionFile, &length,
                                         unsigned(kMaxVersionText), &announced);
  if (!data)
    return QByteArray();
  QByteArray version(data, int(qMin<unsigned>(length, INT_MAX)));
  free(data);
  if (version.size() > kMaxVersionText) {
    const qint64 size = announced >= 0 ? announced : version.size();
    log_message("Version Datei %s/%s auf Server %s zu lang: %d Bytes\n", dir.constData(),
                kServerVersionFile, servername.constData(), int(qMin<qint64>(size, INT_MAX)));
    return QByteArray();
  }
  return version;
}

bool version_knows_loaderinfo(const QByteArray &version) {
  const QList<QByteArray> f = version.split('.');
  if (f.size() < 3)
    return false;
  const int major = f[0].toInt(), minor = f[1].toInt(), build = f[2].toInt();
  return major > 4 || (major == 4 && minor > 11) || (major == 4 && minor == 11 && build >= 87156);
}

QByteArray version_for_log(const QByteArray &version) {
  if (version.size() <= kVersionLogPrefix)
    return log_text(version);
  return log_text(version.left(kVersionLogPrefix)) + "... (" + QByteArray::number(version.size()) +
         " Bytes)";
}
