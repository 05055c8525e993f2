#include "config/io/key_store.h"

#include <QByteArray>
#include <QColor>
#include <QString>

using cfg::KeyType;

int keyValueTypeId(const cfg::KeyInfo &info) {
  const KeyType t = info.type == KeyType::List ? info.listElement : info.type;
  switch (t) {
  case KeyType::Bool:
    return QMetaType::Bool;
  case KeyType::Int:
    return QMetaType::Int;
  case KeyType::SmallInt:
    return QMetaType::Char;
  case KeyType::Float:
    return QMetaType::Float;
  case KeyType::Double:
    return QMetaType::Double;
  case KeyType::String:
  case KeyType::Tag:
    return QMetaType::QString;
  case KeyType::Bytes:
    return QMetaType::QByteArray;
  case KeyType::StringSet:
    return QMetaType::QStringList;
  case KeyType::Color:
    return QMetaType::QColor;
  case KeyType::List:
    break;
  }
  return QMetaType::UnknownType;
}

void storeKeyValue(const cfg::KeyInfo &info, int element, const QVariant &v) {
  switch (info.type) {
  case KeyType::Bool:
    *static_cast<bool *>(info.storage) = v.value<bool>();
    break;
  case KeyType::Int:
    *static_cast<int *>(info.storage) = v.value<int>();
    break;
  case KeyType::SmallInt:
    *static_cast<int8_t *>(info.storage) = int8_t(v.value<char>());
    break;
  case KeyType::Float:
    if (v.userType() == QMetaType::QString) {
      // A text out of the float range gives 0 rather than infinity.
      bool ok = false;
      const float f = v.toString().toFloat(&ok);
      *static_cast<float *>(info.storage) = ok ? f : 0.0f;
    } else {
      *static_cast<float *>(info.storage) = v.value<float>();
    }
    break;
  case KeyType::Double:
    *static_cast<double *>(info.storage) = v.value<double>();
    break;
  case KeyType::String:
    *static_cast<QString *>(info.storage) = v.value<QString>();
    break;
  case KeyType::Bytes:
    *static_cast<QByteArray *>(info.storage) = v.value<QByteArray>();
    break;
  case KeyType::Color:
    *static_cast<QColor *>(info.storage) = v.value<QColor>();
    break;
  case KeyType::List:
    if (element < 0 || element >= info.listSize)
      break;
    if (info.listElement == KeyType::Bool)
      static_cast<bool *>(info.storage)[element] = v.value<bool>();
    else
      static_cast<int *>(info.storage)[element] = v.value<int>();
    break;
  case KeyType::StringSet:
  case KeyType::Tag:
    break; // never set through a single value
  }
}
