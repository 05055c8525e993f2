/*
 * Defines the configuration variables, the table that describes them and the reset to their
 * defaults, all from one key list. The list is included three times, each time after the CFG_
 * macros have been given another meaning, so a key added there reaches all three places. The table
 * holds the addresses of the variables, which lets keyValue read the current value of a key found
 * by its string without knowing the variable's name.
 */
#include "core/config_record.h"

#include "core/tag_area.h"

#include <QHash>

namespace {
// Gives list defaults the same variant shape that keyValue builds for current values, a
// QVariantList with one entry per element.
template <typename T, size_t N> QVariantList listVariant(const std::array<T, N> &a) {
  QVariantList l;
  for (const T &v : a)
    l << QVariant(v);
  return l;
}
} // namespace

namespace cfg {

// Defaults as initial values, so they hold before main.
#define CFG_B(n, k, d) bool k = d;
#define CFG_I(n, k, d) int k = d;
#define CFG_C(n, k, d) int8_t k = d;
#define CFG_F(n, k, d) float k = d;
#define CFG_D(n, k, d) double k = d;
#define CFG_S(n, k, d) QString k = QStringLiteral(d);
#define CFG_Y(n, k, d) QByteArray k = QByteArrayLiteral(d);
#define CFG_SET(n, k) QSet<QString> k;
// The list default arrives in parentheses so that its commas do not split the macro argument;
// CFG_UNPAREN strips them, turning (1, 2) into 1, 2. Elements beyond those given become false or
// 0: a size of 4 with (1, 2) yields 1, 2, 0, 0.
#define CFG_LB(n, k, c, d) std::array<bool, c> k = {{CFG_UNPAREN d}};
#define CFG_LI(n, k, c, d) std::array<int, c> k = {{CFG_UNPAREN d}};
// Stores the pointer to the tag area, not a copy of its text.
#define CFG_T(n, k) char *k = tag::area();
#define CFG_K(n, k) QColor k;
#define CFG_UNPAREN(...) __VA_ARGS__
#include "core/config_keys.def"
#include "core/config_keys_undef.def"

const std::array<KeyInfo, kKeyCount> &keyTable() {
  // Built on the first call. kKeyCount has to match the key list: more rows do not compile, and
  // fewer leave zeroed rows at the end with a null key. The defaults are functions, evaluated when
  // called, so a row stays cheap and the tag default reads the area's text at that moment.
  static const std::array<KeyInfo, kKeyCount> table = {{
#define CFG_B(n, k, d)                                                                             \
  {n, #k, KeyType::Bool, &k, 0, KeyType::Bool, [] { return QVariant(bool(d)); }},
#define CFG_I(n, k, d) {n, #k, KeyType::Int, &k, 0, KeyType::Int, [] { return QVariant(int(d)); }},
#define CFG_C(n, k, d)                                                                             \
  {n, #k, KeyType::SmallInt, &k, 0, KeyType::Int, [] { return QVariant(int(d)); }},
#define CFG_F(n, k, d)                                                                             \
  {n, #k, KeyType::Float, &k, 0, KeyType::Float, [] { return QVariant(float(d)); }},
#define CFG_D(n, k, d)                                                                             \
  {n, #k, KeyType::Double, &k, 0, KeyType::Double, [] { return QVariant(double(d)); }},
#define CFG_S(n, k, d)                                                                             \
  {n, #k, KeyType::String, &k, 0, KeyType::String, [] { return QVariant(QStringLiteral(d)); }},
#define CFG_Y(n, k, d)                                                                             \
  {n, #k, KeyType::Bytes, &k, 0, KeyType::Bytes, [] { return QVariant(QByteArrayLiteral(d)); }},
#define CFG_SET(n, k)                                                                              \
  {n, #k, KeyType::StringSet, &k, 0, KeyType::String, [] { return QVariant(QStringList()); }},
#define CFG_LB(n, k, c, d)                                                                         \
  {n, #k, KeyType::List, &k, c, KeyType::Bool, [] {                                                \
     return QVariant(listVariant(std::array<bool, c>{{CFG_UNPAREN d}}));                           \
   }},
#define CFG_LI(n, k, c, d)                                                                         \
  {n, #k, KeyType::List, &k, c, KeyType::Int, [] {                                                 \
     return QVariant(listVariant(std::array<int, c>{{CFG_UNPAREN d}}));                            \
   }},
#define CFG_T(n, k)                                                                                \
  {n, #k, KeyType::Tag, &k, 0, KeyType::Tag, [] {                                                  \
     return QVariant(QString::fromLatin1(tag::area()));                                            \
   }},
#define CFG_K(n, k)                                                                                \
  {n, #k, KeyType::Color, &k, 0, KeyType::Color, [] { return QVariant(QColor()); }},
#include "core/config_keys.def"
#include "core/config_keys_undef.def"
  }};
  return table;
}

const KeyInfo *findKey(const QString &key) {
  // Built once from the table; the stored pointers stay valid because the table is static as well.
  // If a key string occurred twice, the later row would win.
  static const QHash<QString, const KeyInfo *> index = [] {
    QHash<QString, const KeyInfo *> h;
    for (const KeyInfo &k : keyTable())
      h.insert(QString::fromLatin1(k.key), &k);
    return h;
  }();
  return index.value(key, nullptr);
}

// Each cast relies on the row's type matching the variable behind storage, which holds because the
// same macro writes both.
QVariant keyValue(const KeyInfo &info) {
  switch (info.type) {
  case KeyType::Bool:
    return QVariant(*static_cast<bool *>(info.storage));
  case KeyType::Int:
    return QVariant(*static_cast<int *>(info.storage));
  case KeyType::SmallInt:
    return QVariant(int(*static_cast<int8_t *>(info.storage)));
  case KeyType::Float:
    return QVariant(*static_cast<float *>(info.storage));
  case KeyType::Double:
    return QVariant(*static_cast<double *>(info.storage));
  case KeyType::String:
    return QVariant(*static_cast<QString *>(info.storage));
  case KeyType::Bytes:
    return QVariant(*static_cast<QByteArray *>(info.storage));
  case KeyType::StringSet:
    // QSet has no defined order, so the order of this list must not be relied on.
    return QVariant(QStringList(static_cast<QSet<QString> *>(info.storage)->values()));
  case KeyType::List: {
    QVariantList l;
    for (int i = 0; i < info.listSize; ++i) {
      // A std::array keeps its elements in one block from its own address, so storage can be read
      // as a plain array of the element type. Any element type other than Bool is read as int.
      if (info.listElement == KeyType::Bool)
        l << QVariant(static_cast<bool *>(info.storage)[i]);
      else
        l << QVariant(static_cast<int *>(info.storage)[i]);
    }
    return QVariant(l);
  }
  case KeyType::Tag:
    // Reads the text up to the first zero byte at the time of the call.
    return QVariant(QString::fromLatin1(*static_cast<char **>(info.storage)));
  case KeyType::Color:
    return QVariant(*static_cast<QColor *>(info.storage));
  }
  // Reached only when type is none of the enum's values; the result is an invalid variant.
  return QVariant();
}

} // namespace cfg

// Assigns to the existing variables, so the addresses in the key table stay valid.
void resetConfigDefaults() {
  using namespace cfg;
#define CFG_B(n, k, d) k = d;
#define CFG_I(n, k, d) k = d;
#define CFG_C(n, k, d) k = d;
#define CFG_F(n, k, d) k = d;
#define CFG_D(n, k, d) k = d;
#define CFG_S(n, k, d) k = QStringLiteral(d);
#define CFG_Y(n, k, d) k = QByteArrayLiteral(d);
#define CFG_SET(n, k) k.clear();
#define CFG_LB(n, k, c, d) k = {{CFG_UNPAREN d}};
#define CFG_LI(n, k, c, d) k = {{CFG_UNPAREN d}};
// Points the key back at the tag area; the text in the area is left as it is.
#define CFG_T(n, k) k = tag::area();
#define CFG_K(n, k) k = QColor();
#include "core/config_keys.def"
#include "core/config_keys_undef.def"
}
