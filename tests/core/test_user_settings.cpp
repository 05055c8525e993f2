/*
 * Checks how loadUserSettings() fills the global cfg values from two ini files, one for the system
 * and one for the user. Each test writes the files into a scratch home, loads, and compares the
 * globals with what the precedence rules should give. Because the globals outlive a load, tests
 * that load several times call resetConfigDefaults() wherever an earlier value could hide the
 * result. For most keys tested here the user file wins, while the cache keys have rules of their
 * own.
 */
#include "core/config_record.h"
#include "core/settings.h"
#include "core/user_settings.h"
#include "tests/kit/scratch_home.h"

#include <gtest/gtest.h>

namespace {

// Gives every test a fresh home, so files written by one test are not seen by the next.
class UserSettings : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(home.isValid()); }
  // A null array leaves that file untouched, including one written by an earlier call in the same
  // test. An empty but non-null array such as "" writes a file that holds just the section header,
  // which replaces earlier content.
  void write(const QByteArray &system, const QByteArray &user,
             const QString &app = "TolvarViewer") {
    if (!system.isNull()) {
      ASSERT_TRUE(kit::ScratchHome::writeFile(home.systemIniPath("HalcyraPacs", app),
                                              "[StartupSettings]\n" + system));
    }
    if (!user.isNull()) {
      ASSERT_TRUE(kit::ScratchHome::writeFile(home.userIniPath("HalcyraPacs", app),
                                              "[StartupSettings]\n" + user));
    }
  }
  kit::ScratchHome home;
};

} // namespace

TEST(ConfigDefaults, CheckSslErrorsIsOnByDefault) {
  EXPECT_TRUE(cfg::check_ssl_errors);
  // The value is moved away from its default first. Otherwise a reset that does nothing would
  // pass.
  cfg::check_ssl_errors = false;
  resetConfigDefaults();
  EXPECT_TRUE(cfg::check_ssl_errors);
  const cfg::KeyInfo *k = cfg::findKey("check_ssl_errors");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->builtinDefault(), QVariant(true));
}

TEST_F(UserSettings, NothingStoredChangesNothing) {
  loadUserSettings();
  EXPECT_EQ(settingsApplicationName, "TolvarViewer");
  for (const cfg::KeyInfo &k : cfg::keyTable())
    EXPECT_EQ(cfg::keyValue(k), k.builtinDefault()) << k.key;
}

TEST_F(UserSettings, UnusableValuesKeepTheDefaults) {
  // Each value is unusable in its own way: empty text, a negative count, a word for a number, and
  // a fraction where an integer is wanted. None of them may end up as 0 or as an empty string.
  write(QByteArray(), "syngo_application=\nnr_monitors=-5\nfont_size=big\ngraphic_engine=1.5\n"
                      "splashscreen_msec=\n");
  loadUserSettings();
  EXPECT_EQ(cfg::syngo_application, "%PROGRAMFILES%\\Siemens\\syngo\\bin\\ialauncher.exe");
  EXPECT_EQ(cfg::nr_monitors, 1);
  EXPECT_EQ(cfg::font_size, 14);
  EXPECT_EQ(cfg::graphic_engine, 2);
  EXPECT_EQ(cfg::show_patient_splash_msec, 3000);
}

TEST_F(UserSettings, SettingsKeysThatNameOtherConfigurationKeys) {
  struct Case {
    const char *settingsKey; // what the file holds
    const char *configKey;   // what it sets
    const char *stored;
    QVariant expected;
  } cases[] = {
      {"syngo_text_menu", "syngo_text", "S", QString("S")},
      {"intellispace_text_menu", "intellispace_text", "I", QString("I")},
      {"webview_sap_befund_text_menu", "webview_sap_befund_text", "W", QString("W")},
      {"terarecon_intuition_text_menu", "terarecon_intuition_text", "T", QString("T")},
      {"import_drive", "importdrive", "E:", QString("E:")},
      {"overlays", "zeige_overlays", "true", true},
      {"splashscreen", "show_patient_splash", "true", true},
      {"demosplash", "show_demo_splash", "false", false},
      {"hanging", "use_hanging", "false", false},
      {"mammo", "use_mammo", "false", false},
      {"thinslices", "default_ct_slice_filter", "7", 7},
      {"minigls", "brindo_komische_mini_gldicomdraws", "3", 3},
      {"splashscreen_msec", "show_patient_splash_msec", "11", 11},
      {"demosplash_msec", "show_demo_splash_msec", "12", 12},
  };
  for (const Case &c : cases) {
    // The globals still hold the value of the previous round. The second load in a round needs no
    // reset, because the first one is expected to change nothing.
    resetConfigDefaults();
    const cfg::KeyInfo *k = cfg::findKey(c.configKey);
    ASSERT_NE(k, nullptr) << c.configKey;
    // If the stored value equalled the default, the last check of the round would pass without
    // anything having been read.
    ASSERT_NE(k->builtinDefault(), c.expected) << c.configKey;
    // The configuration key's own name is not a settings key.
    write(QByteArray(), QByteArray(c.configKey) + "=" + c.stored + "\n");
    loadUserSettings();
    EXPECT_EQ(cfg::keyValue(*k), k->builtinDefault()) << c.configKey;
    write(QByteArray(), QByteArray(c.settingsKey) + "=" + c.stored + "\n");
    loadUserSettings();
    EXPECT_EQ(cfg::keyValue(*k), c.expected) << c.settingsKey;
  }
}

TEST_F(UserSettings, EachReaderKindTakesTheUserValueOverTheSystemValue) {
  // Text, truth value and number are read by separate readers, so each kind has a pair of
  // differing values. The password stands in the user file alone and must still be found when the
  // system file lacks it.
  write("mountpoint=/sys\nblackandwhite=false\ntoken_size=1\n",
        "mountpoint=/mnt\nblackandwhite=true\ntoken_size=250\nwinscribe_password=pw\n");
  loadUserSettings();
  EXPECT_EQ(cfg::mountpoint, "/mnt");
  EXPECT_TRUE(cfg::blackandwhite);
  EXPECT_EQ(cfg::token_size, 250);
  EXPECT_EQ(cfg::winscribe_password, "pw");
}

TEST_F(UserSettings, SystemFileWinsForTheCacheKeys) {
  // The same layout as above with the opposite outcome: for these three keys the system value
  // replaces the user's, for example 700 instead of 100.
  write("cachedir_user=/sys/cache\ncache_free_space=700\ncache_beim_beenden_loeschen=false\n",
        "cachedir_user=/usr/cache\ncache_free_space=100\ncache_beim_beenden_loeschen=true\n");
  loadUserSettings();
  EXPECT_EQ(cfg::cachedir_user, "/sys/cache");
  EXPECT_EQ(cfg::cache_free_space, 700);
  EXPECT_FALSE(cfg::cache_beim_beenden_loeschen);
}

TEST_F(UserSettings, CacheFreeSpaceZero) {
  // A user 0 is taken by the user-side read; a system 0 is not taken.
  write("cache_free_space=0\n", "cache_free_space=0\n");
  loadUserSettings();
  EXPECT_EQ(cfg::cache_free_space, 0);
  resetConfigDefaults();
  write("cache_free_space=0\n", "cache_free_space=250\n");
  loadUserSettings();
  EXPECT_EQ(cfg::cache_free_space, 250);
  resetConfigDefaults();
  // "many" is no number and the user file holds just its header, so neither side supplies a value
  // and the default 5000 stays.
  write("cache_free_space=many\n", "");
  loadUserSettings();
  EXPECT_EQ(cfg::cache_free_space, 5000);
}

TEST_F(UserSettings, ProfileFromTheUserSideIsNotReadAgain) {
  // The system value is a fallback for this key. Once the user file has given "usr", "sys" is not
  // taken; with nothing on the user side, it is.
  write("profile=sys\n", "profile=usr\n");
  loadUserSettings();
  EXPECT_EQ(cfg::profile, "usr");
  resetConfigDefaults();
  write("profile=sys\n", "");
  loadUserSettings();
  EXPECT_EQ(cfg::profile, "sys");
}

TEST_F(UserSettings, ProfileStoredNowhereStaysEmpty) {
  write("", "");
  loadUserSettings();
  EXPECT_TRUE(cfg::profile.isEmpty()) << cfg::profile.toStdString();
}

TEST_F(UserSettings, RegistryIdSelectsItsOwnFiles) {
  write(QByteArray(), "font_size=20\n");
  write(QByteArray(), "font_size=30\n", "TolvarViewer_b2");
  // The id is appended to the application name after an underscore, so "b2" reads TolvarViewer_b2
  // and gives 30. The different sizes show which of the two files was read.
  cfg::registry_id = "b2";
  loadUserSettings();
  EXPECT_EQ(cfg::font_size, 30);
  resetConfigDefaults();
  cfg::registry_id = "../TolvarViewer_b2"; // refused: the plain files are used
  loadUserSettings();
  EXPECT_EQ(cfg::font_size, 20);
}
