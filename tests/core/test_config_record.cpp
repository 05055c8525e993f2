/*
 * Checks the global settings record in cfg: a table that gives each key its name, type, order and
 * built-in default, and the global variables that hold the current values. The tests read the
 * variables through keyValue, find entries with findKey and compare both with expected defaults;
 * one test changes a sample of the globals and calls resetConfigDefaults. The variables are shared
 * by the whole process, so a test that changes one has to put it back for the default checks to
 * hold. The last test looks at the text area that config_tagging equals after a reset.
 */
#include "core/config_record.h"
#include "core/tag_area.h"

#include <QColor>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

using cfg::KeyType;

// The eleven expected counts add up to 414, the asserted table size, so a key of an unlisted type
// makes one of them fall short. Adding a key means changing the size, the count of its type and,
// at either end of the table, the name expected there.
TEST(ConfigRecord, TableHasAllKeysInOrderWithStatedTypeCounts) {
  const auto &t = cfg::keyTable();
  ASSERT_EQ(t.size(), 414u);
  std::map<char, int> counts;
  for (size_t i = 0; i < t.size(); ++i) {
    EXPECT_EQ(t[i].order, int(i) + 1) << t[i].key;
    counts[char(t[i].type)]++;
  }
  EXPECT_EQ(counts['b'], 240);
  EXPECT_EQ(counts['i'], 39);
  EXPECT_EQ(counts['c'], 2);
  EXPECT_EQ(counts['f'], 6);
  EXPECT_EQ(counts['d'], 2);
  EXPECT_EQ(counts['s'], 102);
  EXPECT_EQ(counts['y'], 4);
  EXPECT_EQ(counts['S'], 4);
  EXPECT_EQ(counts['L'], 13);
  EXPECT_EQ(counts['t'], 1);
  EXPECT_EQ(counts['k'], 1);
  EXPECT_STREQ(t.front().key, "netzwerk_title");
  EXPECT_STREQ(t.back().key, "disable_mandant_view_protection");
}

TEST(ConfigRecord, NonZeroDefaultCounts) {
  int trueBools = 0, nonZeroInts = 0, nonEmptyStrings = 0;
  for (const auto &k : cfg::keyTable()) {
    QVariant v = cfg::keyValue(k);
    // Needs the globals untouched or reset: a value left behind by an earlier test shows up here
    // under its key.
    EXPECT_EQ(v, k.builtinDefault()) << k.key;
    if (k.type == KeyType::Bool && v.toBool())
      ++trueBools;
    if (k.type == KeyType::Int && v.toInt() != 0)
      ++nonZeroInts;
    if (k.type == KeyType::String && !v.toString().isEmpty())
      ++nonEmptyStrings;
  }
  EXPECT_EQ(trueBools, 64);
  EXPECT_EQ(nonZeroInts, 26);
  EXPECT_EQ(nonEmptyStrings, 34);
}

// The type is checked apart from the value because QVariant can convert between numeric types when
// it compares, so an equal value alone would not show a changed type.
struct Case {
  const char *key;
  KeyType type;
  QVariant value;
};

TEST(ConfigRecord, DefaultsAtTheEdgesOfEachTypeClass) {
  const Case cases[] = {
      {"netzwerk_title", KeyType::String, QString()},
      {"work_offline", KeyType::Int, 0},
      {"show_MR_labels", KeyType::Bool, false},
      {"autosync_default", KeyType::Bool, true},
      {"disable_mandant_view_protection", KeyType::Bool, false},
      {"show_modality_filter", KeyType::Bool, true},
      {"check_ssl_errors", KeyType::Bool, true},
      {"RIS_PORT", KeyType::Int, 10200},
      {"graphic_engine", KeyType::Int, 2},
      {"max_hl7todcm_structured_reports", KeyType::Int, -1},
      {"max_raster_elements", KeyType::Int, 71},
      {"jpeg_quality", KeyType::SmallInt, 0},
      {"fester_cd_laufwerksbuchstabe", KeyType::SmallInt, 0},
      {"live_cursor_maximalabstand", KeyType::Float, 100.0f},
      {"malkasten_snap_angle", KeyType::Float, 15.0f},
      {"lupenzoom", KeyType::Double, 1.5},
      {"visualinspection_reminder_time", KeyType::Double, 4.0},
      {"modality_types", KeyType::String, QStringLiteral("CR CT IO MR MG US NM PR XA RF")},
      {"medicad_application", KeyType::String, QStringLiteral("C:\\Programme\\mediCAD\\medi.exe")},
      {"intellispace_pattern", KeyType::String,
       QStringLiteral("StudyUID=\"%StudyInstanceUID%\"|RemoteNodeName=\"Archive\"")},
      {"mountpoint", KeyType::String, QStringLiteral("/Volumes")},
      {"winscribe_password", KeyType::String, QString()},
      {"commandline_filename", KeyType::Bytes, QByteArray()},
      {"cd_import_mandant", KeyType::Bytes, QByteArrayLiteral("TMPIMG")},
      {"client_uid", KeyType::Bytes, QByteArrayLiteral("9004")},
      {"non_image_modalities", KeyType::StringSet, QStringList()},
      {"skipdefaultcw_modalities", KeyType::StringSet, QStringList()},
      {"invert_mpr_direction", KeyType::List, QVariantList{false, true, false}},
      {"videorecord_crop", KeyType::List, QVariantList{0, 0, 0, 0}},
      {"centerwindow_key_f1", KeyType::List, QVariantList{35, 80}},
      {"centerwindow_key_f10", KeyType::List, QVariantList{-100, 600}},
      {"centerwindow_key_f11", KeyType::List, QVariantList{-550, 1800}},
      {"color", KeyType::Color, QColor()},
  };
  for (const Case &c : cases) {
    const cfg::KeyInfo *k = cfg::findKey(QString::fromLatin1(c.key));
    // Stops at an unknown key, since the next lines dereference k.
    ASSERT_NE(k, nullptr) << c.key;
    EXPECT_EQ(k->type, c.type) << c.key;
    EXPECT_EQ(cfg::keyValue(*k), c.value) << c.key;
  }
  EXPECT_EQ(cfg::favorite_colors.split('|').size(), 16);
  // The quotes and percent signs count, the backslashes of the C++ literal above do not: 29
  // characters up to the bar, 1 for the bar and 24 after it.
  EXPECT_EQ(cfg::intellispace_pattern.size(), 54);
  // The nearest float to 2.1, neither 2.0 nor 2.2.
  EXPECT_EQ(cfg::thin_thickslice_delimiter, 2.1f);
  EXPECT_FALSE(cfg::color.isValid());
}

TEST(ConfigRecord, LookupIsExactAndCaseSensitive) {
  EXPECT_NE(cfg::findKey("RIS_PORT"), nullptr);
  EXPECT_EQ(cfg::findKey("ris_port"), nullptr);
  EXPECT_EQ(cfg::findKey("anamnesemonitor_geometry"), nullptr);
  EXPECT_EQ(cfg::findKey(""), nullptr);
}

TEST(ConfigRecord, ResetRestoresEveryKey) {
  cfg::RIS_PORT = 1;
  cfg::work_offline = 2;
  cfg::invert_mpr_direction = {true, false, true};
  cfg::centerwindow_key_f10 = {1, 2};
  cfg::non_image_modalities.insert("SR");
  cfg::modality_types.clear();
  cfg::client_uid = "x";
  cfg::jpeg_quality = 90;
  cfg::lupenzoom = 9;
  cfg::color = Qt::red;
  // Static storage keeps the array alive after the test, should the global still refer to it
  // because a reset failed.
  static char other[] = "-netz x";
  cfg::config_tagging = other;
  resetConfigDefaults();
  for (const auto &k : cfg::keyTable())
    EXPECT_EQ(cfg::keyValue(k), k.builtinDefault()) << k.key;
  // All three flags were flipped above, so the middle one is true again only if the list itself
  // was restored.
  EXPECT_TRUE(cfg::invert_mpr_direction[1]);
  EXPECT_TRUE(cfg::non_image_modalities.isEmpty());
  EXPECT_EQ(cfg::config_tagging, tag::area());
}

TEST(TagArea, UntaggedAreaHasMarkerAndFill) {
  const char *a = tag::area();
  // strlen gets to kAreaSize - 1 only if no NUL comes before the last byte, so the fill leaves no
  // gap.
  EXPECT_EQ(std::strlen(a), size_t(tag::kAreaSize - 1));
  EXPECT_EQ(std::strncmp(a, tag::marker(), tag::kMarkerLength), 0);
  EXPECT_FALSE(tag::isTagged(a));
  EXPECT_TRUE(tag::isTagged("-netz localhost"));
  EXPECT_FALSE(tag::isTagged("Xanything"));
}
