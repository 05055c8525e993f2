// The key table and the per-user settings against the lists in
// tests/config/data, so a swapped, moved or re-defaulted key shows up here.
#include "core/config_record.h"
#include "core/settings.h"
#include "core/tag_area.h"
#include "core/user_settings.h"
#include "tests/config/table_file.h"
#include "tests/kit/process_state.h"
#include "tests/kit/scratch_home.h"

#include <QColor>
#include <QVariant>
#include <gtest/gtest.h>

namespace {

// One row of config_keys.tsv, in column order. place counts from 1; def stays text because how it
// is read depends on type.
struct Row {
  int place;
  QString key;
  QString type;
  QString def;
};

std::vector<Row> keyRows() {
  std::vector<Row> rows;
  // toInt() gives 0 for a place that is not a number, and as places start at 1 such a row fails
  // the place check of the first test.
  for (const QStringList &f : tables::read("config_keys.tsv", 4))
    rows.push_back({f[0].toInt(), f[1], f[2], f[3]});
  return rows;
}

// The type class a key of the table has, in the list's words.
QString typeClass(const cfg::KeyInfo &k) {
  switch (k.type) {
  case cfg::KeyType::Bool:
    return "bool";
  case cfg::KeyType::Int:
    return "int";
  case cfg::KeyType::SmallInt:
    return "int8";
  case cfg::KeyType::Float:
    return "float";
  case cfg::KeyType::Double:
    return "double";
  case cfg::KeyType::String:
    return "text";
  case cfg::KeyType::Bytes:
    return "bytes";
  case cfg::KeyType::StringSet:
    return "textset";
  case cfg::KeyType::Tag:
    return "tag";
  case cfg::KeyType::Color:
    return "colour";
  case cfg::KeyType::List:
    // Only Bool elements get their own word; every other element type is reported as "ints".
    return k.listElement == cfg::KeyType::Bool ? "bools" : "ints";
  }
  return "?";
}

// Empty when value is the listed default of the row, else what differs.
QString defaultMismatch(const Row &r, const cfg::KeyInfo &k, const QVariant &value) {
  const QString shown = value.toString();
  // Only the exact word "true" in def means true; other text is read as false.
  if (r.type == "bool")
    return value == QVariant(r.def == "true") ? QString() : shown;
  if (r.type == "int" || r.type == "int8")
    return value.toInt() == r.def.toInt() ? QString() : shown;
  // Both sides are compared as float. A listed 0.1 read as a double would not equal a stored 0.1f,
  // while two values rounded to float the same way do.
  if (r.type == "float")
    return value.toFloat() == r.def.toFloat() ? QString() : shown;
  if (r.type == "double")
    return value.toDouble() == r.def.toDouble() ? QString() : shown;
  // Without the type check, a key that holds bytes or a number would pass as text because it
  // converts to the same string.
  if (r.type == "text")
    return value.userType() == QMetaType::QString && value.toString() == r.def ? QString() : shown;
  if (r.type == "bytes")
    return value.toByteArray() == r.def.toUtf8() ? QString() : shown;
  // def is not consulted for sets: the expected default is the empty set.
  if (r.type == "textset")
    return value.toStringList().isEmpty() ? QString() : value.toStringList().join(',');
  if (r.type == "tag")
    return value.toString() == QString::fromLatin1(tag::area()) ? QString() : shown;
  // A colour key is expected to start as an invalid QColor, whatever def says.
  if (r.type == "colour")
    return !value.value<QColor>().isValid() ? QString() : value.value<QColor>().name();
  // lists
  QStringList got;
  // Elements are joined with commas to match the list's own form, so {35, 80} is compared as
  // "35,80".
  for (const QVariant &e : value.toList())
    got << (k.listElement == cfg::KeyType::Bool ? (e.toBool() ? "true" : "false") : e.toString());
  return got.join(',') == r.def ? QString() : got.join(',');
}

TEST(KeyTable, EveryKeyHasItsPlaceTypeClassAndDefault) {
  const std::vector<Row> rows = keyRows();
  // Fatal, because the loop below indexes keyTable() by row number and extra rows would run past
  // the table's end.
  ASSERT_EQ(int(rows.size()), cfg::kKeyCount);
  // Makes the "value after reset" check independent of what earlier tests left in the
  // configuration.
  resetConfigDefaults();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    SCOPED_TRACE(r.key.toStdString());
    ASSERT_EQ(r.place, int(i) + 1);
    const cfg::KeyInfo &k = cfg::keyTable()[i];
    EXPECT_EQ(QString::fromLatin1(k.key), r.key) << "at place " << r.place;
    EXPECT_EQ(k.order, r.place);
    // Compares addresses: the lookup has to return this very entry of the table, not an equal
    // copy.
    EXPECT_EQ(cfg::findKey(r.key), &k);
    EXPECT_EQ(typeClass(k), r.type);
    if (r.type == "bools" || r.type == "ints") {
      EXPECT_EQ(k.listSize, r.def.split(',').size());
    }
    // The two checks cover different things: the default the table states, and the value the reset
    // wrote to the key's storage.
    EXPECT_EQ(defaultMismatch(r, k, k.builtinDefault()).toStdString(), "") << "built-in default";
    EXPECT_EQ(defaultMismatch(r, k, cfg::keyValue(k)).toStdString(), "") << "value after reset";
  }
  EXPECT_EQ(cfg::config_tagging, tag::area());
}

// Changes every key away from its default, then resets.
TEST(KeyTable, ResetRestoresEveryListedDefault) {
  // The entries are const, but storage points at the live configuration variables, so each case
  // writes straight into them and its cast has to fit k.type.
  for (const cfg::KeyInfo &k : cfg::keyTable()) {
    switch (k.type) {
    case cfg::KeyType::Bool:
      *static_cast<bool *>(k.storage) = !*static_cast<bool *>(k.storage);
      break;
    case cfg::KeyType::Int:
      *static_cast<int *>(k.storage) += 3;
      break;
    case cfg::KeyType::SmallInt:
      *static_cast<int8_t *>(k.storage) += 3;
      break;
    case cfg::KeyType::Float:
      *static_cast<float *>(k.storage) += 3;
      break;
    case cfg::KeyType::Double:
      *static_cast<double *>(k.storage) += 3;
      break;
    case cfg::KeyType::String:
      *static_cast<QString *>(k.storage) += "x";
      break;
    case cfg::KeyType::Bytes:
      *static_cast<QByteArray *>(k.storage) += "x";
      break;
    // One element is enough, since defaultMismatch() accepts only an empty set.
    case cfg::KeyType::StringSet:
      static_cast<QSet<QString> *>(k.storage)->insert("x");
      break;
    case cfg::KeyType::Tag:
      *static_cast<char **>(k.storage) = nullptr;
      break;
    case cfg::KeyType::Color:
      *static_cast<QColor *>(k.storage) = Qt::red;
      break;
    case cfg::KeyType::List:
      for (int i = 0; i < k.listSize; ++i) {
        if (k.listElement == cfg::KeyType::Bool)
          static_cast<bool *>(k.storage)[i] = !static_cast<bool *>(k.storage)[i];
        else
          static_cast<int *>(k.storage)[i] += 3;
      }
      break;
    }
  }
  resetConfigDefaults();
  for (const Row &r : keyRows()) {
    const cfg::KeyInfo &k = cfg::keyTable()[size_t(r.place - 1)];
    EXPECT_EQ(defaultMismatch(r, k, cfg::keyValue(k)).toStdString(), "") << r.key.toStdString();
  }
  // The loop above set this pointer to null, so the reset has to have put it back.
  EXPECT_EQ(cfg::config_tagging, tag::area());
}

// Every read of loadUserSettings: a value stored under the settings name
// reaches its configuration key and no other key.
TEST(UserSettingsTable, EverySettingsNameReachesItsOwnKey) {
  const std::vector<QStringList> rows = tables::read("user_settings.tsv", 3);
  ASSERT_EQ(rows.size(), 94u);
  kit::ScratchHome home;
  ASSERT_TRUE(home.isValid());
  const QString userIni = home.userIniPath("HalcyraPacs", "TolvarViewer");
  for (const QStringList &row : rows) {
    const QString &reader = row[0], &name = row[1], &target = row[2];
    SCOPED_TRACE(name.toStdString());
    // Every row starts from the defaults, so the value loaded for the row before cannot count as a
    // change here.
    kit::resetProcessState();
    const cfg::KeyInfo *k = cfg::findKey(target);
    ASSERT_NE(k, nullptr);
    QByteArray stored;
    QVariant expected;
    if (reader == "text") {
      stored = "u_" + name.toUtf8();
      expected = QString::fromUtf8(stored);
    } else if (reader == "bool") {
      // Taking the opposite of the current value forces a change whichever way the default stands.
      // Text and int rows use fixed values and rely on the check further down.
      const bool b = !cfg::keyValue(*k).toBool();
      stored = b ? "true" : "false";
      expected = b;
    } else {
      ASSERT_EQ(reader, "int");
      stored = "7";
      expected = 7;
    }
    ASSERT_NE(cfg::keyValue(*k), expected) << "the value must differ from the default";
    ASSERT_TRUE(kit::ScratchHome::writeFile(userIni, "[StartupSettings]\n" + name.toUtf8() + "=" +
                                                         stored + "\n"));
    // Taken after the reset and before the load. Comparing the whole table afterwards also shows a
    // value that landed in a second key.
    std::vector<QVariant> before;
    for (const cfg::KeyInfo &each : cfg::keyTable())
      before.push_back(cfg::keyValue(each));
    loadUserSettings();
    QStringList changed;
    for (size_t i = 0; i < before.size(); ++i)
      if (cfg::keyValue(cfg::keyTable()[i]) != before[i])
        changed << QString::fromLatin1(cfg::keyTable()[i].key);
    // Names are joined in table order, so the text equals target only when exactly that one key
    // changed; a settings name nobody reads gives an empty text.
    EXPECT_EQ(changed.join(',').toStdString(), target.toStdString());
    EXPECT_EQ(cfg::keyValue(*k), expected);
  }
  kit::resetProcessState();
}

} // namespace
