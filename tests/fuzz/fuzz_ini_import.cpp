// An INI file of configuration keys as a user or another program may hand
// it over, fed straight to the in-memory reader the import uses. The reader
// must survive anything, and every key it gives must convert to its type.
#include "core/config_record.h"
#include "config/io/ini_text.h"

#include <QColor>
#include <QCoreApplication>
#include <QStringList>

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
  const QMap<QString, QVariant> entries =
      parseIniText(QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size)));
  // The conversions the import makes of each value it finds.
  for (const cfg::KeyInfo &k : cfg::keyTable()) {
    const auto it = entries.constFind(QString::fromLatin1(k.key));
    if (it == entries.cend())
      continue;
    const QVariant &v = it.value();
    (void)v.toInt();
    (void)v.toBool();
    (void)v.toDouble();
    (void)v.toString();
    (void)v.toByteArray();
    (void)v.value<QColor>();
    for (const QVariant &e : v.value<QVariantList>())
      (void)e.toInt();
    (void)v.value<QStringList>();
  }
  return 0;
}
