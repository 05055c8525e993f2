// The configuration file as it lies on disk, read non-interactively. Lines
// that open a message box, resolve a host, write a log file or end the
// program on purpose (archive keyword lines before an archive, receivers,
// the socket log) are taken out first, and so are lines the reader would cut
// into pieces, so every other path runs to the end of the file.
#include "config/archiv_list.h"
#include "config/config_file.h"
#include "config/permissions.h"
#include "config/subkey.h"
#include "core/config_record.h"
#include "core/loader_globals.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>

namespace {
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

const char *const kLeftOut[] = {
    "archiv: ",
    "backup_dns_name: ",
    "mandant: ",
    "houseid_local:",
    "houseid_active:",
    "highspeed_fssrv_proxy: ",
    "highspeed_patientsearch_address: ",
    "default_mandant: ",
    "cdbrenner: ",
    "cgidbsrv_path",
    "dicom_receiver: ",
    "dicom_internet: ",
    "socket_log_file",
};

bool leftOut(const QByteArray &line) {
  if (line.size() >= kConfigLineBuffer - 1)
    return true;
  for (const char *prefix : kLeftOut)
    if (line.startsWith(prefix))
      return true;
  return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool init = (qInstallMessageHandler(quiet), true);
  static QTemporaryDir dir;
  (void)init;
  if (!dir.isValid())
    return 0;

  QByteArray content;
  // Each "cdbrennserver:" line may add a burner beside the indexed ones.
  int burnerLines = 0;
  const QList<QByteArray> lines =
      QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size)).split('\n');
  for (const QByteArray &line : lines) {
    if (leftOut(line))
      continue;
    if (line.startsWith("cdbrennserver: "))
      ++burnerLines;
    content += line;
    content += '\n';
  }
  const QString path = dir.filePath("fuzz.cfg");
  {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
      return 0;
    f.write(content);
  }
  readConfigFile(false, path.toUtf8().constData());

  if (archivList.archives.size() > kMaxKeyPathIndex + 2 ||
      cdBurners.size() > kMaxKeyPathIndex + 1 + burnerLines)
    __builtin_trap(); // an index beyond the bound grew a list
  qint64 tenants = 0;
  for (const auto &a : archivList.archives)
    tenants += a->mandanten.size();
  if (tenants > kMaxKeyPathTenants)
    __builtin_trap();
  // The kept lines, then at most the one line that counts the rest.
  if (unrecognisedConfigLines.size() > kMaxUnrecognisedConfigBytes + 80)
    __builtin_trap();
  if (cfg::token_size < 32 || cfg::token_size > 512 || cfg::font_size < 8 || cfg::font_size > 100)
    __builtin_trap();

  resetConfigDefaults();
  resetArchivState();
  resetPermissionState();
  init_loader_globals();
  resetConfigFileState();
  return 0;
}
