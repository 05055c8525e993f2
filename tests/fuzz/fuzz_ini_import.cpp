// An INI file of configuration keys as a user or another program may hand
// it over. The import must survive anything; what it read must come back
// unchanged through an export and a second import.
#include "core/config_record.h"
#include "config/io/config_ini.h"

#include <QCoreApplication>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

bool same(const cfg::KeyInfo &k, const QVariant &a, const QVariant &b) {
  if (k.type == cfg::KeyType::StringSet) {
    const QStringList la = a.toStringList(), lb = b.toStringList();
    return QSet<QString>(la.begin(), la.end()) == QSet<QString>(lb.begin(), lb.end());
  }
  if (k.type == cfg::KeyType::Float || k.type == cfg::KeyType::Double) {
    const double x = a.toDouble(), y = b.toDouble();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  return a == b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int argc = 1;
  static char arg0[] = "fuzz_ini_import";
  static char *argv[] = {arg0, nullptr};
  static const bool init = (qInstallMessageHandler(quiet), new QCoreApplication(argc, argv), true);
  (void)init;
  static QTemporaryDir dir;
  const QString in = dir.filePath("in.ini");
  const QString out = dir.filePath("out.ini");
  {
    QFile f(in);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
      return 0;
    f.write(reinterpret_cast<const char *>(data), qint64(size));
  }
  loadConfigIni(in);
  if (cfg::config_tagging != nullptr)
    __builtin_trap();

  QVariantList first;
  for (const cfg::KeyInfo &k : cfg::keyTable())
    first << cfg::keyValue(k);
  QFile::remove(out);
  saveConfigIni(out);
  resetConfigDefaults();
  loadConfigIni(out);
  for (int i = 0; i < cfg::kKeyCount; ++i) {
    const cfg::KeyInfo &k = cfg::keyTable()[size_t(i)];
    if (k.type != cfg::KeyType::Tag && !same(k, first[i], cfg::keyValue(k)))
      __builtin_trap();
  }
  resetConfigDefaults();
  return 0;
}
