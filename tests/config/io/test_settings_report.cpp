#include "config/io/settings_report.h"
#include "core/config_record.h"
#include "core/settings.h"
#include "tests/kit/scratch_home.h"

#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <gtest/gtest.h>

#include <functional>

namespace {

// The key rows of the report as (key, cell) pairs, in order.
QList<QPair<QString, QString>> rows(const QString &html) {
  QList<QPair<QString, QString>> out;
  static const QRegularExpression re(QStringLiteral("<tr><td>([^<]*)</td><td>([^<]*)</td></tr>\n"));
  auto it = re.globalMatch(html);
  while (it.hasNext()) {
    const auto m = it.next();
    out << qMakePair(m.captured(1), m.captured(2));
  }
  return out;
}

QString cell(const char *key) {
  for (const auto &r : rows(settingsReportHtml()))
    if (r.first == QLatin1String(key))
      return r.second;
  return QStringLiteral("<no row>");
}

class Report : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    initSettingsNames();
  }
  kit::ScratchHome home;
};

TEST_F(Report, OneRowPerKeyInWalkOrderThenTheGeometries) {
  const QString html = settingsReportHtml();
  EXPECT_TRUE(html.startsWith("<H2>Settings</H2>\n<table>\n"));
  EXPECT_TRUE(html.endsWith("</table>\n"));
  const auto r = rows(html);
  ASSERT_EQ(r.size(), cfg::kKeyCount + 4);
  for (int i = 0; i < cfg::kKeyCount; ++i)
    EXPECT_EQ(r[i].first, QLatin1String(cfg::keyTable()[i].key));
  // Nothing stored: the not-stored row and a fallback row for each key.
  const QRect s = QGuiApplication::primaryScreen()->geometry();
  const QString fallback = QStringLiteral("%1,%2,%3,%4,0 (fallback)")
                               .arg(s.left() + 20)
                               .arg(s.top() + 50)
                               .arg(s.width() - 60)
                               .arg(s.height() - 150);
  const QString notStored =
      QStringLiteral("Position wurde noch nicht gespeichert. Format: x,y,w,h,display");
  EXPECT_EQ(r[cfg::kKeyCount], qMakePair(QString("anamnesemonitor_geometry"), notStored));
  EXPECT_EQ(r[cfg::kKeyCount + 1], qMakePair(QString("anamnesemonitor_geometry"), fallback));
  EXPECT_EQ(r[cfg::kKeyCount + 2], qMakePair(QString("befundmonitor_geometry"), notStored));
  EXPECT_EQ(r[cfg::kKeyCount + 3], qMakePair(QString("befundmonitor_geometry"), fallback));
}

TEST_F(Report, CellsByTypeClass) {
  char tag[] = "-netz \xe4";
  struct Case {
    const char *key;
    std::function<void()> set;
    QString expected;
  } cases[] = {
      {"show_scaling", [] { cfg::show_scaling = true; }, "1"},
      {"autosync_default", [] { cfg::autosync_default = false; }, "0"},
      {"work_offline", [] { cfg::work_offline = -1234567; }, "-1234567"},
      {"jpeg_quality", [] { cfg::jpeg_quality = 65; }, "A"},
      {"jpeg_quality", [] { cfg::jpeg_quality = -56; }, QString(QChar(200))},
      {"thin_thickslice_delimiter", [] {}, "2.1"},
      {"lupenzoom", [] { cfg::lupenzoom = 4.0; }, "4"},
      {"lupenzoom", [] { cfg::lupenzoom = 1.5; }, "1.5"},
      {"lupenzoom", [] { cfg::lupenzoom = 1234567; }, "1.23457e+06"},
      {"lupenzoom", [] { cfg::lupenzoom = 1.2e-5; }, "1.2e-05"},
      {"cachedir", [] { cfg::cachedir = ""; }, ""},
      {"client_uid", [] { cfg::client_uid = "\xc3\xbc"; }, QString::fromUtf8("\xc3\xbc")},
      {"client_uid", [] { cfg::client_uid = "\xff"; }, QString(QChar(0xfffd))},
      {"all_profiles", [] { cfg::all_profiles = {"CT"}; }, "CT"},
      {"config_tagging", [] { cfg::config_tagging = nullptr; }, ""},
      {"config_tagging", [&tag] { cfg::config_tagging = tag; },
       QString::fromUtf8("-netz \xc3\xa4")},
      {"color", [] { cfg::color = QColor(255, 128, 0, 10); }, "#ff8000"},
      {"color", [] { cfg::color = QColor(); }, "#000000"},
      {"invert_mpr_direction", [] {}, "0, 1, 0"},
      {"videorecord_crop",
       [] {
         cfg::videorecord_crop = {1, 2, 3, 4};
       },
       "1, 2, 3, 4"},
      {"centerwindow_key_f1", [] {}, "35, 80"},
      {"centerwindow_key_f11", [] {}, "-550, 1800"},
  };
  for (const Case &c : cases) {
    resetConfigDefaults();
    c.set();
    EXPECT_EQ(cell(c.key), c.expected) << c.key;
  }
  cfg::non_image_modalities = {"CT", "MR"};
  const QString both = cell("non_image_modalities");
  EXPECT_TRUE(both == "CTMR" || both == "MRCT") << both.toStdString();
}

TEST_F(Report, ValuesAreEscapedAndPasswordsMasked) {
  cfg::netzwerk_title = "</td></tr><script>alert(1)</script>&\"";
  const QString html = settingsReportHtml();
  EXPECT_FALSE(html.contains("<script>"));
  EXPECT_TRUE(html.contains("<tr><td>netzwerk_title</td><td>&lt;/td&gt;&lt;/"
                            "tr&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;</td></tr>\n"));
  EXPECT_EQ(rows(html).size(), cfg::kKeyCount + 4);

  for (const char *pw : {"geheim", "", "<x>"}) {
    cfg::winscribe_password = pw;
    EXPECT_EQ(cell("winscribe_password"), kReportPasswordMask) << pw;
  }
  EXPECT_FALSE(settingsReportHtml().contains("&lt;x&gt;"));

  // Only a password of the user-info is hidden: the authority ends at the
  // first "/", "?" or "#", the user-info at the authority's last "@".
  struct Url {
    const char *stored, *shown;
  } urls[] = {
      {"http://user:pw@host:8080/x?y=a:b@c", "http://user:********@host:8080/x?y=a:b@c"},
      {"rtsp://u:p:q@h@host/", "rtsp://u:********@host/"},
      {"http://user:p@ss@host/x", "http://user:********@host/x"},
      {"user:pw@host", "user:********@host"},
      {"http://user:pa%2Fss%3F%23@host/x", "http://user:********@host/x"},
      {"http://user:@host/", "http://user:********@host/"},
      // No user-info, or none with a password: the URL as it is.
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"http://user@host/", "http://user@host/"},
      {"http://user@host/a:b@c", "http://user@host/a:b@c"},
      {"http://host:8080/", "http://host:8080/"},
      {"", ""},
      {"/a:b@c", "/a:b@c"},
      // An "@" in the query or the fragment belongs to no user-info.
      {"http://host.example:8080/?mail=a@b", "http://host.example:8080/?mail=a@b"},
      {"http://host:8080?mail=a@b", "http://host:8080?mail=a@b"},
      {"http://host:8080#a@b", "http://host:8080#a@b"},
      {"http://user:pw@host/?mail=a@b", "http://user:********@host/?mail=a@b"},
      // IPv6 hosts, with and without a login.
      {"http://user:pw@[::1]:8080/x", "http://user:********@[::1]:8080/x"},
      {"http://user:pw@[fe80::1%25eth0]/", "http://user:********@[fe80::1%25eth0]/"},
      {"http://[::1]:8080/x@y", "http://[::1]:8080/x@y"},
      {"http://[::1]:8080?m=a@b", "http://[::1]:8080?m=a@b"},
      {"http://user@[::1]/", "http://user@[::1]/"},
  };
  for (const Url &u : urls) {
    cfg::ffplay_base_url = u.stored;
    EXPECT_EQ(cell("ffplay_base_url"), u.shown) << u.stored;
  }
  // Nothing of a password is left in the report.
  for (const char *pw : {"pa%2Fss", "pa%3Fss", "pa%23ss", "p@ss", "p:a:ss"}) {
    cfg::ffplay_base_url = QStringLiteral("https://anna:%1@host/a").arg(QLatin1String(pw));
    EXPECT_FALSE(settingsReportHtml().contains(QLatin1String(pw))) << pw;
  }
}

TEST_F(Report, StoredGeometryRows) {
  const QString key = "befundmonitor_geometry";
  const QRect s = QGuiApplication::primaryScreen()->geometry();
  const QString fallback =
      QStringLiteral("<tr><td>befundmonitor_geometry</td><td>%1,%2,%3,%4,0 (fallback)</td></tr>\n")
          .arg(s.left() + 20)
          .arg(s.top() + 50)
          .arg(s.width() - 60)
          .arg(s.height() - 150);
  const QString format = ". Format: x,y,w,h,display</td></tr>\n";
  const QString head = "<tr><td>befundmonitor_geometry</td><td>";
  struct Case {
    const char *stored;
    QString expected;
  } cases[] = {
      {"-1", head + "Position wurde noch nicht gespeichert" + format + fallback},
      {"10,20,300,200,0", head + "10,20,300,200,0</td></tr>\n"},
      {"10,20,300,200,-5", head + "10,20,300,200,-5</td></tr>\n"},
      {"10,20,300,200,0 %1 %2", head + "10,20,300,200,0 %1 %2</td></tr>\n"},
      {"10,20,300,200,0 <b>", head + "10,20,300,200,0 &lt;b&gt;</td></tr>\n"},
      {"10,20,300,200,1", head +
                              QString::fromUtf8("Befundfenster Befundmonitor 1 ist auf keinem "
                                                "gültigen Screen (0-0), verwerfe Geometrie "
                                                "(10,20) (300,200)</td></tr>\n") +
                              fallback},
      {"10,20,300,200",
       head + QString::fromUtf8("Position 10,20,300,200 ist ungültig") + format + fallback},
      {"", head + QString::fromUtf8("Position  ist ungültig") + format + fallback},
      {"%1,%2", head + QString::fromUtf8("Position %1,%2 ist ungültig") + format + fallback},
  };
  for (const Case &c : cases) {
    setStartupSetting(key, QString::fromUtf8(c.stored));
    EXPECT_EQ(geometryReportRow(key, {s}), c.expected) << c.stored;
    EXPECT_EQ(geometryReportRow(key), c.expected) << c.stored;
  }
}

TEST_F(Report, FallbackGeometryOnTheClampedStartMonitor) {
  const QList<QRect> two{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
  const QString key = "anamnesemonitor_geometry";
  const auto fallbackCell = [&](const QList<QRect> &screens) {
    return rows(geometryReportRow(key, screens)).last().second;
  };
  struct Case {
    int startOnMonitor;
    const QList<QRect> screens;
    const char *expected;
  } cases[] = {
      {-1, two, "20,50,1860,930,0 (fallback)"},  {1, two, "1940,50,1220,874,1 (fallback)"},
      {7, two, "1940,50,1220,874,1 (fallback)"}, {-3, two, "20,50,1860,930,0 (fallback)"},
      {0, {}, "20,50,-60,-150,0 (fallback)"},
  };
  for (const Case &c : cases) {
    cfg::start_on_monitor = c.startOnMonitor;
    EXPECT_EQ(fallbackCell(c.screens), c.expected) << c.startOnMonitor;
  }
  // With two screens a screen number of 1 is valid, 2 is not.
  setStartupSetting(key, "10,20,300,200,1");
  EXPECT_EQ(rows(geometryReportRow(key, two)).size(), 1);
  setStartupSetting(key, "10,20,300,200,2");
  EXPECT_TRUE(geometryReportRow(key, two).contains("(0-1)"));
}

} // namespace
