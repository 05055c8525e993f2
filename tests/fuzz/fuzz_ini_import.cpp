// An INI file of configuration keys as a user or another program may hand
// it over, fed straight to the import's in-memory half: the reader and the
// conversion of every value it finds to its key's type must survive
// anything. No file and no settings object per input, so a run tries
// thousands of inputs a second.
#include "config/io/config_ini.h"
#include "core/config_record.h"

#include <QCoreApplication>

#include <cstddef>
#include <cstdint>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int argc = 1;
  static char arg0[] = "fuzz_ini_import";
  static char *argv[] = {arg0, nullptr};
  static const bool init = (qInstallMessageHandler(quiet), new QCoreApplication(argc, argv), true);
  (void)init;
  applyConfigIniText(QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size)));
  // The tag never comes from a file.
  if (cfg::config_tagging != nullptr)
    __builtin_trap();
  return 0;
}
