#pragma once

#include <QByteArray>
#include <QColor>
#include <QSet>
#include <QString>
#include <QVariant>
#include <array>
#include <cstdint>

// The configuration record: one process-wide variable per key, named by its
// key string. They live in a namespace so that keys such as `syslog` cannot
// clash with C library functions.
namespace cfg {

#define CFG_B(n, k, d) extern bool k;
#define CFG_I(n, k, d) extern int k;
#define CFG_C(n, k, d) extern int8_t k;
#define CFG_F(n, k, d) extern float k;
#define CFG_D(n, k, d) extern double k;
#define CFG_S(n, k, d) extern QString k;
#define CFG_Y(n, k, d) extern QByteArray k;
#define CFG_SET(n, k) extern QSet<QString> k;
#define CFG_LB(n, k, c, d) extern std::array<bool, c> k;
#define CFG_LI(n, k, c, d) extern std::array<int, c> k;
#define CFG_T(n, k) extern char *k;
#define CFG_K(n, k) extern QColor k;
#include "core/config_keys.def"
#include "core/config_keys_undef.def"

// Type letters of the key table.
enum class KeyType : char {
  Bool = 'b',
  Int = 'i',
  SmallInt = 'c',
  Float = 'f',
  Double = 'd',
  String = 's',
  Bytes = 'y',
  StringSet = 'S',
  List = 'L',
  Tag = 't',
  Color = 'k',
};

// One row of the key table as the walkers (key access, INI, report) see it.
struct KeyInfo {
  int order;       // 1..414
  const char *key; // key string
  KeyType type;
  void *storage;       // the variable above
  int listSize;        // element count for List keys, else 0
  KeyType listElement; // Bool or Int for List keys
  QVariant (*builtinDefault)();
};

constexpr int kKeyCount = 414;

// All keys in canonical order.
const std::array<KeyInfo, kKeyCount> &keyTable();
// Exact, case-sensitive lookup; nullptr when there is no such key.
const KeyInfo *findKey(const QString &key);

// Current value as a variant: ints for SmallInt, a string list for StringSet,
// a list of bools or ints for List, text for Tag, QColor for Color.
QVariant keyValue(const KeyInfo &info);

} // namespace cfg

// Every key back to its built-in default (the tag key to the tag area).
void resetConfigDefaults();
