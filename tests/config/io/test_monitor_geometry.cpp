#include "config/io/key_access.h"
#include "config/io/monitor_geometry.h"
#include "core/settings.h"
#include "tests/kit/scratch_home.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <gtest/gtest.h>

namespace {

TEST(MonitorGeometry, ReadsFiveNumbersLikeTheScanFormat) {
  struct Case {
    const char *text;
    bool ok;
    MonitorGeometry g;
  } cases[] = {
      {"10,20,300,200,0", true, {10, 20, 300, 200, 0}},
      {"10, 20, 300, 200, 0", true, {10, 20, 300, 200, 0}},
      {" \t+10,-20,300,200,-1", true, {10, -20, 300, 200, -1}},
      {"10,20,300,200,0,99", true, {10, 20, 300, 200, 0}},
      {"10,20,300,200,1 and words", true, {10, 20, 300, 200, 1}},
      {"2147483647,-2147483648,0,0,0", true, {2147483647, -2147483648, 0, 0, 0}},
      {"10 ,20,300,200,0", false, {}},
      {"10,20,300,200", false, {}},
      {"10,20,300,200,", false, {}},
      {"", false, {}},
      {"no digits", false, {}},
      {"+,1,2,3,4", false, {}},
      {"2147483648,0,10,10,0", false, {}},
      {"0,0,99999999999999999999,10,0", false, {}},
  };
  for (const Case &c : cases) {
    MonitorGeometry g{7, 7, 7, 7, 7};
    EXPECT_EQ(parseMonitorGeometry(QString::fromUtf8(c.text), g), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(g.x, c.g.x) << c.text;
      EXPECT_EQ(g.y, c.g.y) << c.text;
      EXPECT_EQ(g.w, c.g.w) << c.text;
      EXPECT_EQ(g.h, c.g.h) << c.text;
      EXPECT_EQ(g.screen, c.g.screen) << c.text;
    } else {
      EXPECT_EQ(g.x, 7) << "left untouched: " << c.text;
    }
  }
}

TEST(MonitorGeometry, WindowMustLieWhollyOnTheNamedScreen) {
  const QList<QRect> one{QRect(0, 0, 800, 600)};
  const QList<QRect> two{QRect(0, 0, 800, 600), QRect(800, 0, 800, 600)};
  struct Case {
    MonitorGeometry g;
    const QList<QRect> *screens;
    bool fits;
  } cases[] = {
      {{0, 0, 800, 600, 0}, &one, true},
      {{0, 0, 801, 600, 0}, &one, false},
      {{-1, 0, 800, 600, 0}, &one, false},
      {{0, 1, 800, 600, 0}, &one, false},
      {{10, 10, 0, 0, 0}, &one, false},      // null rectangle
      {{100, 100, -50, 200, 0}, &one, true}, // columns 49..100
      {{40, 100, -50, 200, 0}, &one, false}, // columns -11..40
      {{800, 0, 400, 300, 1}, &two, true},   // desktop coordinates
      {{0, 0, 400, 300, 1}, &two, false},
      {{0, 0, 400, 300, 2}, &two, false},
      {{0, 0, 400, 300, -1}, &two, true}, // -1 is screen 0
      {{800, 0, 400, 300, -1}, &two, false},
      {{0, 0, 400, 300, -2}, &two, false},
      {{0, 0, 400, 300, 1}, &one, false},
      {{2147483647, 0, 2147483647, 10, 0}, &one, false}, // edge beyond int
      {{2147483647, 0, -2147483647 - 1, 10, 0}, &one, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(monitorGeometryFits(c.g, *c.screens), c.fits)
        << c.g.x << "," << c.g.y << "," << c.g.w << "," << c.g.h << "," << c.g.screen;
  // Without any screen nothing fits.
  EXPECT_FALSE(monitorGeometryFits({0, 0, 10, 10, 0}, {}));
}

class StoredGeometry : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    initSettingsNames();
    screen = QGuiApplication::primaryScreen()->geometry();
  }
  QString text(int dx, int dy, int w, int h, const char *tail = "") const {
    return QStringLiteral("%1,%2,%3,%4,0%5")
        .arg(screen.x() + dx)
        .arg(screen.y() + dy)
        .arg(w)
        .arg(h)
        .arg(QLatin1String(tail));
  }
  kit::ScratchHome home;
  QRect screen;
};

TEST_F(StoredGeometry, ValidTextIsStoredUnchangedAndInvalidLeavesTheOldOne) {
  const QString full =
      QStringLiteral(" ") + text(0, 0, screen.width(), screen.height(), ",99 tail");
  EXPECT_EQ(setMonitorGeometry(kAnamnesemonitorGeometry, full), ConfigStored);
  EXPECT_EQ(startupSetting(kAnamnesemonitorGeometry), QVariant(full));
  EXPECT_EQ(
      setMonitorGeometry(kAnamnesemonitorGeometry, text(1, 0, screen.width(), screen.height())),
      ConfigBadValue);
  EXPECT_EQ(setMonitorGeometry(kAnamnesemonitorGeometry, ""), ConfigBadValue);
  EXPECT_EQ(startupSetting(kAnamnesemonitorGeometry), QVariant(full));

  // Stored as one text in the group, not as a list.
  QSettings file(activeSettingsFile, QSettings::IniFormat);
  EXPECT_EQ(file.value("StartupSettings/anamnesemonitor_geometry").userType(), QMetaType::QString);
  EXPECT_FALSE(file.contains("StartupSettings/befundmonitor_geometry"));
}

} // namespace
