/*
 * Sets configuration keys by name from text and reports the outcome as a result code. Both
 * setConfigValue and setConfigFromLine end in setByName, which finds the key through lookupKeyName
 * and stores the converted text. Monitor geometry takes its own path, through setConfigValue, into
 * the startup settings.
 */
#include "config/io/key_access.h"

#include "config/io/key_store.h"
#include "config/io/monitor_geometry.h"
#include "core/settings.h"

#include <QHash>

const char kAnamnesemonitorGeometry[] = "anamnesemonitor_geometry";
const char kBefundmonitorGeometry[] = "befundmonitor_geometry";

using cfg::KeyType;

KeyRef lookupKeyName(const QString &name) {
  // Single-valued keys by their string, list keys only as "key[i]".
  static const QHash<QString, KeyRef> names = [] {
    // Built once, on the first lookup; the entries point into the key table, which must therefore
    // stay in place.
    QHash<QString, KeyRef> h;
    for (const cfg::KeyInfo &k : cfg::keyTable()) {
      const QString key = QString::fromLatin1(k.key);
      if (k.type != KeyType::List) {
        h.insert(key, KeyRef{&k, -1});
        continue;
      }
      // A list of size 3 named k gives k[0], k[1] and k[2]; plain k is not found.
      for (int i = 0; i < k.listSize; ++i)
        h.insert(key + QLatin1Char('[') + QString::number(i) + QLatin1Char(']'), KeyRef{&k, i});
    }
    return h;
  }();
  return names.value(name);
}

namespace {

ConfigSetResult setByName(const QString &key, const QString &value) {
  const KeyRef ref = lookupKeyName(key);
  if (!ref)
    return ConfigNoSuchKey;
  if (ref.info->type == KeyType::StringSet || ref.info->type == KeyType::Tag)
    return ConfigNotSettable;
  const QVariant v(value);
  if (!v.canConvert(keyValueTypeId(*ref.info)))
    return ConfigBadValue;
  storeKeyValue(*ref.info, ref.element, v);
  return ConfigStored;
}

} // namespace

int setMonitorGeometry(const QString &key, const QString &value) {
  MonitorGeometry g;
  // Parsing must succeed before g is compared with the screens; the original text is what gets
  // stored.
  if (!parseMonitorGeometry(value, g) || !monitorGeometryFits(g, desktopScreenGeometries()))
    return ConfigBadValue;
  setStartupSetting(key, QVariant(value));
  return ConfigStored;
}

ConfigSetResult setConfigValue(const QString &key, const QString &value) {
  if (key == QLatin1String(kAnamnesemonitorGeometry) ||
      key == QLatin1String(kBefundmonitorGeometry))
    return ConfigSetResult(setMonitorGeometry(key, value));
  return setByName(key, value);
}

ConfigSetResult setConfigFromLine(const QString &line) {
  // Only the first equals sign splits, so "a = b=c" sets a to "b=c".
  const int eq = line.indexOf(QLatin1Char('='));
  if (eq < 0)
    return ConfigNoEquals;
  const QString key = line.left(eq).trimmed();
  if (key == QLatin1String("config_tagging"))
    return ConfigNotSettable;
  // The geometry keys are not in the name table, so they are unknown here.
  return setByName(key, line.mid(eq + 1).trimmed());
}
