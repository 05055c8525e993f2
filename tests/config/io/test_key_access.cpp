#include "config/io/key_access.h"
#include "core/config_record.h"
#include "core/settings.h"
#include "tests/kit/scratch_home.h"

#include <QColor>
#include <QGuiApplication>
#include <QScreen>
#include <gtest/gtest.h>

#include <functional>

using cfg::KeyType;

namespace {

QVariant value(const char *key) { return cfg::keyValue(*cfg::findKey(QLatin1String(key))); }

TEST(KeyNames, EverySingleKeyAndEveryElementIsFoundButNoWholeListKey) {
  int names = 0;
  for (const cfg::KeyInfo &k : cfg::keyTable()) {
    const QString key = QLatin1String(k.key);
    if (k.type != KeyType::List) {
      const KeyRef ref = lookupKeyName(key);
      ASSERT_EQ(ref.info, &k) << k.key;
      EXPECT_EQ(ref.element, -1);
      ++names;
      continue;
    }
    EXPECT_FALSE(lookupKeyName(key)) << k.key;
    for (int i = 0; i < k.listSize; ++i) {
      const KeyRef ref = lookupKeyName(QStringLiteral("%1[%2]").arg(key).arg(i));
      ASSERT_EQ(ref.info, &k) << k.key;
      EXPECT_EQ(ref.element, i);
      ++names;
    }
    EXPECT_FALSE(lookupKeyName(QStringLiteral("%1[%2]").arg(key).arg(k.listSize)));
  }
  EXPECT_EQ(names, 430);
}

TEST(KeyNames, LookupIsExactAndCaseSensitive) {
  for (const char *miss :
       {"invert_mpr_direction", "invert_mpr_direction[3]", "videorecord_crop[4]",
        "centerwindow_key_f1[2]", "centerwindow_key_f12[0]", "centerwindow_key_f1[ 0]",
        "centerwindow_key_f1[-1]", "ris_port", "Show_MR_labels", " RIS_PORT", "RIS_PORT ",
        "anamnesemonitor_geometry", "befundmonitor_geometry", ""})
    EXPECT_FALSE(lookupKeyName(QLatin1String(miss))) << miss;
  EXPECT_STREQ(lookupKeyName("RIS_PORT").info->key, "RIS_PORT");
  EXPECT_STREQ(lookupKeyName("show_MR_labels").info->key, "show_MR_labels");
  EXPECT_STREQ(lookupKeyName("videorecord").info->key, "videorecord");
  EXPECT_EQ(lookupKeyName("invert_mpr_direction[2]").element, 2);
}

// Both setters take the same names, classes and conversions; the line
// setter gets "key=value".
struct SetCase {
  const char *key;
  const char *value;
  int result;
  const char *check; // key whose value is compared (nullptr: none)
  QVariant expected;
};

std::vector<SetCase> setCases() {
  return {
      {"work_offline", "2", 0, "work_offline", 2},
      {"work_offline", "abc", 0, "work_offline", 0},
      {"work_offline", "2x", 0, "work_offline", 0},
      {"work_offline", "-7", 0, "work_offline", -7},
      {"RIS_PORT", "4294967297", 0, "RIS_PORT", 1},
      {"RIS_PORT", "4294967298", 0, "RIS_PORT", 2},
      {"RIS_PORT", "0x10", 0, "RIS_PORT", 0},
      {"show_MR_labels", "no", 0, "show_MR_labels", true},
      {"show_MR_labels", "0.0", 0, "show_MR_labels", true},
      {"show_MR_labels", "FALSE", 0, "show_MR_labels", false},
      {"show_MR_labels", "0", 0, "show_MR_labels", false},
      {"show_MR_labels", "", 0, "show_MR_labels", false},
      {"fester_cd_laufwerksbuchstabe", "D", 0, "fester_cd_laufwerksbuchstabe", 0},
      {"fester_cd_laufwerksbuchstabe", "68", 0, "fester_cd_laufwerksbuchstabe", 68},
      {"jpeg_quality", "200", 0, "jpeg_quality", -56},
      {"jpeg_quality", "300", 0, "jpeg_quality", 44},
      {"lupenzoom", "2.5", 0, "lupenzoom", 2.5},
      {"lupenzoom", "1,5", 0, "lupenzoom", 0.0},
      {"lupenzoom", "2", 0, "lupenzoom", 2.0},
      {"malkasten_snap_angle", "22.5", 0, "malkasten_snap_angle", 22.5f},
      {"malkasten_snap_angle", "22,5", 0, "malkasten_snap_angle", 0.0f},
      {"malkasten_snap_angle", "1e3", 0, "malkasten_snap_angle", 1000.0f},
      {"malkasten_snap_angle", "1e39", 0, "malkasten_snap_angle", 0.0f},
      {"cachedir", "", 0, "cachedir", QString("")},
      {"cachedir", "/tmp/a b", 0, "cachedir", QString("/tmp/a b")},
      {"client_uid", "\xc3\xbc", 0, "client_uid", QByteArray("\xc3\xbc")},
      {"client_uid", "\xef\xbf\xbd", 0, "client_uid", QByteArray("\xef\xbf\xbd")},
      {"color", "red", 0, "color", QColor(Qt::red)},
      {"color", "#f00", 0, "color", QColor(Qt::red)},
      {"color", "rot", 0, "color", QColor()},
      {"all_profiles", "a", ConfigNotSettable, "all_profiles", QStringList()},
      {"non_image_modalities", "CT", ConfigNotSettable, "non_image_modalities", QStringList()},
      {"protected_view_mandant_list", "x", ConfigNotSettable, nullptr, {}},
      {"skipdefaultcw_modalities", "x", ConfigNotSettable, nullptr, {}},
      {"config_tagging", "anything", ConfigNotSettable, nullptr, {}},
      {"invert_mpr_direction", "false", ConfigNoSuchKey, "invert_mpr_direction",
       QVariantList{false, true, false}},
      {"invert_mpr_direction[0]", "true", 0, "invert_mpr_direction",
       QVariantList{true, true, false}},
      {"invert_mpr_direction[1]", "0", 0, "invert_mpr_direction",
       QVariantList{false, false, false}},
      {"videorecord_crop[2]", "40", 0, "videorecord_crop", QVariantList{0, 0, 40, 0}},
      {"videorecord_crop[4]", "40", ConfigNoSuchKey, "videorecord_crop", QVariantList{0, 0, 0, 0}},
      {"videorecord_crop", "1,2,3,4", ConfigNoSuchKey, "videorecord_crop",
       QVariantList{0, 0, 0, 0}},
      {"centerwindow_key_f11[1]", "1800x", 0, "centerwindow_key_f11", QVariantList{-550, 0}},
      {"centerwindow_key_f11[0]", "7", 0, "centerwindow_key_f11", QVariantList{7, 1800}},
      {"videorecord", "x", 0, "videorecord_crop", QVariantList{0, 0, 0, 0}},
      {"Work_Offline", "2", ConfigNoSuchKey, "work_offline", 0},
      {"no_such_key", "2", ConfigNoSuchKey, nullptr, {}},
  };
}

void expectCase(const SetCase &c, int got, const char *how) {
  EXPECT_EQ(got, c.result) << how << " " << c.key << " = " << c.value;
  if (c.check) {
    EXPECT_EQ(value(c.check), c.expected) << how << " " << c.key << " = " << c.value;
  }
}

TEST(KeySetters, ValueSetterConvertsByClass) {
  for (const SetCase &c : setCases()) {
    resetConfigDefaults();
    expectCase(c, setConfigValue(QString::fromUtf8(c.key), QString::fromUtf8(c.value)), "value");
  }
}

TEST(KeySetters, LineSetterConvertsByClass) {
  for (const SetCase &c : setCases()) {
    resetConfigDefaults();
    expectCase(c, setConfigFromLine(QString::fromUtf8(c.key) + '=' + QString::fromUtf8(c.value)),
               "line");
  }
}

TEST(KeySetters, RefusedKeysStayUntouched) {
  cfg::all_profiles = {"keep"};
  char tag[] = "-netz x";
  cfg::config_tagging = tag;
  EXPECT_EQ(setConfigValue("all_profiles", "other"), ConfigNotSettable);
  EXPECT_EQ(setConfigFromLine("config_tagging="), ConfigNotSettable);
  EXPECT_EQ(setConfigFromLine("config_tagging = -netz y"), ConfigNotSettable);
  EXPECT_EQ(setConfigValue("config_tagging", "-netz y"), ConfigNotSettable);
  EXPECT_EQ(cfg::all_profiles, QSet<QString>{"keep"});
  EXPECT_EQ(cfg::config_tagging, tag);
  EXPECT_STREQ(tag, "-netz x");
}

TEST(KeySetters, ValueSetterTakesBothTextsAsGiven) {
  EXPECT_EQ(setConfigValue(" work_offline", "2"), ConfigNoSuchKey);
  EXPECT_EQ(setConfigValue("work_offline ", "2"), ConfigNoSuchKey);
  EXPECT_EQ(cfg::work_offline, 0);
  EXPECT_EQ(setConfigValue("netzwerk_title", "  a = b  "), ConfigStored);
  EXPECT_EQ(cfg::netzwerk_title, "  a = b  ");
}

TEST(KeySetters, LineSetterSplitsAtTheFirstEqualsAndTrims) {
  struct Case {
    const char *line;
    int result;
    std::function<void()> check;
  } cases[] = {
      {" netzwerk_title  =  Radiologie Nord\t", 0,
       [] { EXPECT_EQ(cfg::netzwerk_title, "Radiologie Nord"); }},
      {"cachedir=/tmp/a=b", 0, [] { EXPECT_EQ(cfg::cachedir, "/tmp/a=b"); }},
      {"cachedir=", 0, [] { EXPECT_EQ(cfg::cachedir, ""); }},
      {"\u00a0work_offline\u2003=\r2\u0085", 0, [] { EXPECT_EQ(cfg::work_offline, 2); }},
      {"work_offline", ConfigNoEquals, [] { EXPECT_EQ(cfg::work_offline, 0); }},
      {"", ConfigNoEquals, [] {}},
      {"=2", ConfigNoSuchKey, [] {}},
      {"WORK_OFFLINE=2", ConfigNoSuchKey, [] { EXPECT_EQ(cfg::work_offline, 0); }},
      {"videorecord_crop [2]=40", ConfigNoSuchKey, [] { EXPECT_EQ(cfg::videorecord_crop[2], 0); }},
      {"show_scaling=FALSE", 0, [] { EXPECT_FALSE(cfg::show_scaling); }},
      // The geometry keys are unknown to the line setter.
      {"anamnesemonitor_geometry=0,0,800,600,0", ConfigNoSuchKey,
       [] { EXPECT_EQ(startupSetting("anamnesemonitor_geometry"), QVariant(-1)); }},
  };
  kit::ScratchHome home;
  initSettingsNames();
  for (const Case &c : cases) {
    resetConfigDefaults();
    EXPECT_EQ(setConfigFromLine(QString::fromUtf8(c.line)), c.result) << c.line;
    c.check();
  }
}

TEST(KeySetters, ValueSetterHandsGeometryKeysToTheScreenCheck) {
  kit::ScratchHome home;
  initSettingsNames();
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const QString fits = QStringLiteral("%1,%2,%3,%4,0")
                           .arg(screen.x())
                           .arg(screen.y())
                           .arg(screen.width())
                           .arg(screen.height());
  const QString tooWide = QStringLiteral("%1,%2,%3,%4,0")
                              .arg(screen.x())
                              .arg(screen.y())
                              .arg(screen.width() + 1)
                              .arg(screen.height());
  EXPECT_EQ(setConfigValue("anamnesemonitor_geometry", fits), ConfigStored);
  EXPECT_EQ(startupSetting("anamnesemonitor_geometry"), QVariant(fits));
  EXPECT_EQ(setConfigValue("anamnesemonitor_geometry", tooWide), ConfigBadValue);
  EXPECT_EQ(startupSetting("anamnesemonitor_geometry"), QVariant(fits));
  EXPECT_EQ(setConfigValue("befundmonitor_geometry", "garbage"), ConfigBadValue);
  EXPECT_EQ(startupSetting("befundmonitor_geometry"), QVariant(-1));
  EXPECT_EQ(setConfigValue("Befundmonitor_geometry", fits), ConfigNoSuchKey);
}

} // namespace

TEST(KeySetters, ResultCodesAreTheSignedValuesCallersCompare) {
  EXPECT_EQ(int(setConfigValue(QStringLiteral("RIS_PORT"), QStringLiteral("1"))), 0);
  EXPECT_EQ(int(setConfigValue(QStringLiteral("no_such_key"), QStringLiteral("1"))), -1);
  EXPECT_EQ(int(setConfigFromLine(QStringLiteral("no equals sign"))), -1);
  EXPECT_EQ(int(setConfigValue(QStringLiteral("anamnesemonitor_geometry"), QStringLiteral("x"))),
            -2);
  EXPECT_EQ(int(setConfigValue(QStringLiteral("all_profiles"), QStringLiteral("a"))), -3);
  EXPECT_EQ(int(setConfigFromLine(QStringLiteral("config_tagging=-netz x"))), -3);
}
