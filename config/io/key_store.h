#pragma once

// Typed reads of a variant into a key's storage, shared by the setters and
// the INI import: Qt's QVariant::value for the key's type, so a value that
// does not convert stores that type's zero value.

#include "core/config_record.h"

#include <QVariant>

// Qt type id a value is converted to for a single-valued key, or for the
// elements of a list key.
int keyValueTypeId(const cfg::KeyInfo &info);

// Stores `v` into a single-valued key of a class other than the text sets and
// the tag, or, with element >= 0, into that element of a list key.
void storeKeyValue(const cfg::KeyInfo &info, int element, const QVariant &v);
