#pragma once

// Setting one configuration key by its key string, from a value text or from
// a line of key, "=" and value.

#include "core/config_record.h"

#include <QString>

// Result of the key setters (a signed 32-bit int).
enum ConfigSetResult : int {
  ConfigStored = 0,       // the key or element took the converted value
  ConfigNoSuchKey = -1,   // no key or element key of that name
  ConfigNoEquals = -1,    // line setter: the line holds no "=" (same code)
  ConfigBadValue = -2,    // value not accepted (an invalid monitor geometry text)
  ConfigNotSettable = -3, // the key exists but is not set by name (text sets, the tag)
};

// The two window geometries kept in the settings group "StartupSettings"
// rather than in the key record.
extern const char kAnamnesemonitorGeometry[]; // "anamnesemonitor_geometry"
extern const char kBefundmonitorGeometry[];   // "befundmonitor_geometry"

// Stores `value` unchanged under `key` in "StartupSettings" when it is a
// geometry that fits the current screens: ConfigStored (0), else
// ConfigBadValue and nothing is stored.
int setMonitorGeometry(const QString &key, const QString &value);

// What a name set by the setters refers to: a key of the table, and for a
// list key the element (element keys look like "videorecord_crop[2]").
struct KeyRef {
  const cfg::KeyInfo *info = nullptr; // nullptr: no such name
  int element = -1;                   // element index for list keys, else -1
  explicit operator bool() const { return info != nullptr; }
};

// Exact, case-sensitive lookup among the single-valued key strings and the
// element keys of the list keys (a list key's own string is no name here).
KeyRef lookupKeyName(const QString &name);

// Sets the key named exactly `key` (no trimming) from `value`. The geometry
// keys go to setMonitorGeometry. Returns ConfigStored, ConfigNotSettable,
// ConfigBadValue (geometry only) or ConfigNoSuchKey. A value that is malformed
// for the key's type stores that type's zero value and still counts as stored.
ConfigSetResult setConfigValue(const QString &key, const QString &value);

// Splits the line at its first "=", trims key and value and sets the key as
// setConfigValue does, except that the geometry keys are unknown here.
// ConfigNoEquals for a line without "=".
ConfigSetResult setConfigFromLine(const QString &line);
