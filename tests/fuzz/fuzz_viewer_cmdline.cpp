// The viewer command line's value readers: each input line is one option and
// its value; the line's first byte picks the option from those that take a
// value and never end the program, the rest of the line is the value.
#include "config/viewer_cmdline.h"
#include "core/config_record.h"

#include <QByteArray>
#include <QList>
#include <QThread>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

const char *const kOptions[] = {
    "-fontsize",
    "-lenssize",
    "-lenszoom",
    "-tokensize",
    "-x",
    "-y",
    "-risport",
    "-fusion_port",
    "-q",
    "-footswitch_port",
    "-cs",
    "-regid",
    "-ris",
    "-videorecord_crop",
    "-cdimportcfg",
    "-cdimportdir",
    "-htuser",
    "-user",
    "-autoload_days",
    "-splashtime",
    "-cores",
    "-color",
    "-netz",
    "-sapuser",
    "-acc",
    "-patid",
    "-siuids",
    "-cid",
    "-logfile",
    "-cachedir",
    "-s",
    "-wiki",
    "-socket_log_level",
};
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool init = (qInstallMessageHandler(quiet), true);
  (void)init;
  resetConfigDefaults();
  reset_viewer_cmdline_state();

  // Values end at a NUL as they would in argv.
  const QByteArray input = QByteArray(reinterpret_cast<const char *>(data), int(size));
  QList<QByteArray> args{QByteArrayLiteral("viewer")};
  bool selection = false;
  bool cores = false;
  for (const QByteArray &line : input.split('\n')) {
    if (line.isEmpty())
      continue;
    const char *option = kOptions[static_cast<uint8_t>(line[0]) % kOptionCount];
    selection |= qstrcmp(option, "-acc") == 0 || qstrcmp(option, "-patid") == 0 ||
                 qstrcmp(option, "-siuids") == 0 || qstrcmp(option, "-cid") == 0;
    cores |= qstrcmp(option, "-cores") == 0;
    args << QByteArray(option) << QByteArray(line.constData() + 1);
  }
  std::vector<char *> argv;
  for (QByteArray &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  if (parseViewerCommandLine(int(argv.size()) - 1, argv.data(), true) != 0)
    __builtin_trap(); // every option had its value
  if (selection != (start_selection != nullptr))
    __builtin_trap();
  if (cores && (cfg::ladelogik_cores < 1 || cfg::ladelogik_cores > QThread::idealThreadCount()))
    __builtin_trap();
  reset_viewer_cmdline_state();
  return 0;
}
