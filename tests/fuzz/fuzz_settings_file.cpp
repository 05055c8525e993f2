// A settings file as the site installation or another program may leave it,
// read through the loader's settings readers: the monitor list and the typed
// start-up values. A stored array size is only the file's word.
#include "core/settings.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>

namespace {
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int argc = 1;
  static char arg0[] = "fuzz_settings_file";
  static char *argv[] = {arg0, nullptr};
  // The application the loader makes, so a stored value of a GUI type (a
  // pixmap, a bitmap) is read here as it is there.
  static const bool init =
      (qInstallMessageHandler(quiet), qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen")),
       new QApplication(argc, argv), true);
  static QTemporaryDir dir;
  static time_t round = 0;
  (void)init;
  if (!dir.isValid())
    return 0;

  // One name, a time of its own each round: the settings cache and Qt's
  // keep a file's verdict while its name, size and time stay, which two
  // inputs may share; a new name each round would grow both without end.
  const QString path = dir.filePath(QStringLiteral("system.ini"));
  {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
      return 0;
    f.write(reinterpret_cast<const char *>(data), qint64(size));
  }
  ++round;
  const struct timespec times[2] = {{round, 0}, {round, 0}};
  if (::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) != 0)
    return 0;
  systemSettingsFile = path;
  systemSettingsFiles = QStringList{path};
  activeSettingsFile = userSettingsFile = dir.filePath(QStringLiteral("absent.ini"));

  (void)loadMonitorList();
  int i = 0;
  double d = 0;
  bool b = false;
  QString s;
  startupSettingInt(i, "lupengroesse");
  startupSettingDouble(d, "lupengroesse");
  startupSettingBool(b, "lupengroesse");
  startupSettingString(s, "lupengroesse");
  (void)monitorSettingSystemWins(QStringLiteral("MonitorId"));

  QFile::remove(path);
  return 0;
}
