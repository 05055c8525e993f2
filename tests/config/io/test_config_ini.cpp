#include "core/config_record.h"
#include "config/io/config_ini.h"
#include "core/settings.h"
#include "tests/kit/scratch_home.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using cfg::KeyType;

namespace {

// Every key's value, text sets sorted (their order carries no meaning).
QVariantList snapshot() {
  QVariantList all;
  for (const cfg::KeyInfo &k : cfg::keyTable()) {
    QVariant v = cfg::keyValue(k);
    if (k.type == KeyType::StringSet) {
      QStringList l = v.toStringList();
      l.sort();
      v = l;
    }
    all << v;
  }
  return all;
}

// A value for every key that differs from its default and exercises the
// file's escaping: separators, quotes, "@", blanks at the ends, control and
// non-ASCII characters.
void setDistinctValues() {
  for (const cfg::KeyInfo &k : cfg::keyTable()) {
    const int n = k.order;
    void *p = k.storage;
    switch (k.type) {
    case KeyType::Bool:
      *static_cast<bool *>(p) = !k.builtinDefault().toBool();
      break;
    case KeyType::Int:
      *static_cast<int *>(p) = (n % 2 ? -1 : 1) * (n * 1000003);
      break;
    case KeyType::SmallInt:
      *static_cast<int8_t *>(p) = int8_t(-100 - n % 20);
      break;
    case KeyType::Float:
      *static_cast<float *>(p) = float(n) + 0.1f;
      break;
    case KeyType::Double:
      *static_cast<double *>(p) = n / 3.0;
      break;
    case KeyType::String:
      *static_cast<QString *>(p) =
          QStringLiteral(" v%1 a,b;c=d \"q\" \\ #x\t\n\u00fc\u20ac ").arg(n) +
          (n % 3 ? "" : "@tail");
      if (n % 5 == 0)
        static_cast<QString *>(p)->prepend('@');
      break;
    case KeyType::Bytes: {
      QByteArray b;
      for (int i = 0; i < 256; ++i)
        b.append(char((i + n) & 0xff));
      *static_cast<QByteArray *>(p) = b;
      break;
    }
    case KeyType::StringSet:
      *static_cast<QSet<QString> *>(p) = {QStringLiteral("s%1").arg(n), "a,b", "", " x ", "\u00fc"};
      break;
    case KeyType::Tag:
      break;
    case KeyType::Color:
      *static_cast<QColor *>(p) = QColor(n % 256, 17, 200, 99);
      break;
    case KeyType::List:
      for (int i = 0; i < k.listSize; ++i) {
        if (k.listElement == KeyType::Bool)
          static_cast<bool *>(p)[i] = !k.builtinDefault().toList().at(i).toBool();
        else
          static_cast<int *>(p)[i] = -(n * 10 + i) * 1001;
      }
      break;
    }
  }
}

class ConfigIni : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  QString path(const char *name = "all.ini") const { return dir.filePath(QLatin1String(name)); }
  void write(const QByteArray &content, const char *name = "in.ini") const {
    QFile f(path(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
  }
  QTemporaryDir dir;
};

TEST_F(ConfigIni, RoundTripRestoresEveryKeyButTheTag) {
  setDistinctValues();
  const QVariantList before = snapshot();
  // Each key really changed, so the check below covers every key.
  resetConfigDefaults();
  const QVariantList defaults = snapshot();
  for (int i = 0; i < cfg::kKeyCount; ++i)
    if (cfg::keyTable()[i].type != KeyType::Tag) {
      ASSERT_NE(before[i], defaults[i]) << cfg::keyTable()[i].key;
    }
  setDistinctValues();

  ASSERT_TRUE(saveConfigIni(path()));
  resetConfigDefaults();
  ASSERT_TRUE(loadConfigIni(path()));
  const QVariantList after = snapshot();
  for (int i = 0; i < cfg::kKeyCount; ++i) {
    const cfg::KeyInfo &k = cfg::keyTable()[i];
    if (k.type == KeyType::Tag)
      EXPECT_EQ(cfg::config_tagging, nullptr);
    else
      EXPECT_EQ(after[i], before[i]) << k.key;
  }
}

TEST_F(ConfigIni, ExportWritesEveryKeyAtTopLevelWithItsVariantType) {
  cfg::jpeg_quality = -90;
  cfg::config_tagging = nullptr;
  cfg::non_image_modalities = {"CT"};
  ASSERT_TRUE(saveConfigIni(path()));
  QSettings file(path(), QSettings::IniFormat);
  EXPECT_EQ(file.childGroups(), QStringList());
  EXPECT_EQ(file.allKeys().size(), cfg::kKeyCount);
  for (const cfg::KeyInfo &k : cfg::keyTable())
    EXPECT_TRUE(file.contains(QLatin1String(k.key))) << k.key;
  EXPECT_EQ(file.value("jpeg_quality").toInt(), -90);
  EXPECT_EQ(file.value("config_tagging").toString(), QString());
  EXPECT_EQ(file.value("thin_thickslice_delimiter").userType(), QMetaType::Float);
  EXPECT_EQ(file.value("thin_thickslice_delimiter").toFloat(), cfg::thin_thickslice_delimiter);
  EXPECT_EQ(file.value("color").userType(), QMetaType::QColor);
  EXPECT_EQ(file.value("client_uid").userType(), QMetaType::QByteArray);
  EXPECT_EQ(file.value("non_image_modalities").toStringList(), QStringList{"CT"});
  EXPECT_EQ(file.value("all_profiles").toStringList(), QStringList());
  EXPECT_EQ(file.value("centerwindow_key_f1").toStringList(), (QStringList{"35", "80"}));
}

TEST_F(ConfigIni, ExportKeepsOtherEntriesAndIsOwnerOnly) {
  write("[General]\nforeign=1\nwork_offline=9\n[StartupSettings]\nanamnesemonitor_geometry=1,2,3,4,"
        "0\n",
        "all.ini");
  ASSERT_EQ(::chmod(QFile::encodeName(path()).constData(), 0644), 0);
  cfg::work_offline = 2;
  cfg::winscribe_password = "secret";
  ASSERT_TRUE(saveConfigIni(path()));
  struct stat st;
  ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  QSettings file(path(), QSettings::IniFormat);
  EXPECT_EQ(file.value("foreign").toString(), "1");
  EXPECT_EQ(file.value("work_offline").toInt(), 2);
  EXPECT_EQ(file.value("StartupSettings/anamnesemonitor_geometry").toStringList().join(','),
            "1,2,3,4,0");

  // A new file is created owner-only whatever the umask.
  const mode_t old = ::umask(0);
  saveConfigIni(path("new.ini"));
  ::umask(old);
  ASSERT_EQ(::stat(QFile::encodeName(path("new.ini")).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigIni, UnwritableTargetLeavesNoFileAndStillSucceeds) {
  kit::ScratchHome home;
  const QString ro = home.root() + "/ro";
  ASSERT_TRUE(QDir().mkpath(ro));
  ASSERT_TRUE(home.makeReadOnly(ro));
  EXPECT_TRUE(saveConfigIni(ro + "/all.ini"));
  EXPECT_FALSE(QFile::exists(ro + "/all.ini"));
  EXPECT_EQ(QDir(ro).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
            QStringList());
}

TEST_F(ConfigIni, MissingOrUnusableFileGivesBuiltInDefaults) {
  resetConfigDefaults();
  const QVariantList defaults = snapshot();
  ASSERT_EQ(::mkfifo(QFile::encodeName(path("fifo")).constData(), 0600), 0);
  QByteArray huge = "[General]\nwork_offline=2\n";
  huge.append(QByteArray(int(kMaxConfigIniSize), '#'));
  write(huge, "huge.ini");
  for (const QString &name :
       {path("none.ini"), dir.path(), path("fifo"), path("huge.ini"), QString()}) {
    setDistinctValues();
    char tag[] = "-netz a";
    cfg::config_tagging = tag;
    EXPECT_TRUE(loadConfigIni(name));
    EXPECT_EQ(cfg::config_tagging, nullptr) << name.toStdString();
    const QVariantList after = snapshot();
    for (int i = 0; i < cfg::kKeyCount; ++i)
      if (cfg::keyTable()[i].type != KeyType::Tag) {
        EXPECT_EQ(after[i], defaults[i]) << name.toStdString() << " " << cfg::keyTable()[i].key;
      }
  }
}

TEST_F(ConfigIni, ImportConvertsEachValueOnItsOwn) {
  struct Case {
    const char *line;
    const char *key;
    QVariant expected;
  } cases[] = {
      {"work_offline=abc", "work_offline", 0},
      {"work_offline=", "work_offline", 0},
      {"work_offline=2", "work_offline", 2},
      {"autosync_default=false", "autosync_default", false},
      {"show_scaling=true", "show_scaling", true},
      {"jpeg_quality=300", "jpeg_quality", 44},
      {"lupenzoom=1,5", "lupenzoom", 0.0},
      {"malkasten_snap_angle=1e39", "malkasten_snap_angle", 0.0f},
      {"malkasten_snap_angle=22.5", "malkasten_snap_angle", 22.5f},
      {"color=red", "color", QColor(Qt::red)},
      {"netzwerk_title=a, b", "netzwerk_title", QString()},
      {"non_image_modalities=CT, CT, MR", "non_image_modalities", QStringList{"CT", "MR"}},
      {"non_image_modalities=", "non_image_modalities", QStringList{""}},
      {"centerwindow_key_f1=1, 2, 3", "centerwindow_key_f1", QVariantList{1, 2}},
      {"videorecord_crop=1, x, 3, 4", "videorecord_crop", QVariantList{1, 0, 3, 4}},
      {"invert_mpr_direction=true, 0, yes", "invert_mpr_direction",
       QVariantList{true, false, true}},
      // Elements the file does not give keep their built-in values.
      {"centerwindow_key_f2=5", "centerwindow_key_f2", QVariantList{35, 120}},
      {"videorecord_crop=1, 2", "videorecord_crop", QVariantList{1, 2, 0, 0}},
      {"Work_Offline=2", "work_offline", 0},
      {"[StartupSettings]\nwork_offline=2", "work_offline", 0},
  };
  for (const Case &c : cases) {
    setDistinctValues();
    write(QByteArray("[General]\n") + c.line + "\n");
    EXPECT_TRUE(loadConfigIni(path("in.ini")));
    QVariant got = cfg::keyValue(*cfg::findKey(QLatin1String(c.key)));
    if (got.userType() == QMetaType::QStringList) {
      QStringList l = got.toStringList();
      l.sort();
      got = l;
    }
    EXPECT_EQ(got, c.expected) << c.line;
    // Everything the file does not name is back at its default.
    EXPECT_EQ(cfg::cachedir, cfg::findKey("cachedir")->builtinDefault().toString()) << c.line;
  }
}

TEST_F(ConfigIni, ImportNeverTouchesTheTagOrTheStoredGeometries) {
  kit::ScratchHome home;
  initSettingsNames();
  setStartupSetting("anamnesemonitor_geometry", "1,2,3,4,0");
  write(
      "[General]\nconfig_tagging=-netz evil\nanamnesemonitor_geometry=9,9,9,9,9\n"
      "[StartupSettings]\nanamnesemonitor_geometry=8,8,8,8,8\nbefundmonitor_geometry=8,8,8,8,8\n");
  EXPECT_TRUE(loadConfigIni(path("in.ini")));
  EXPECT_EQ(cfg::config_tagging, nullptr);
  EXPECT_EQ(startupSetting("anamnesemonitor_geometry"), QVariant("1,2,3,4,0"));
  EXPECT_EQ(startupSetting("befundmonitor_geometry"), QVariant(-1));
  // The imported file itself stays as it was.
  QFile f(path("in.ini"));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().contains("config_tagging=-netz evil"));
}

TEST_F(ConfigIni, HostileFilesAreReadWithoutHarm) {
  QByteArray nested = "[General]\nk=@Variant(";
  for (int i = 0; i < 20000; ++i)
    nested += "\\0\\0\\0\\t\\0\\0\\0\\0\\x1";
  nested += ")\nwork_offline=3\n";
  QByteArray junk;
  for (int i = 0; i < 4096; ++i)
    junk.append(char((i * 7919) & 0xff));
  const QByteArray files[] = {
      nested,
      junk,
      QByteArray("[General]\nwork_offline=3\n") + junk,
      "[\n[[[]]]\n=\n==\n\\\n\"\nwork_offline=3\n",
      "[General]\n" + QByteArray(100000, '[') + "\nwork_offline=3\n",
      "work_offline=3\nwork_offline=4\n",
      "[General]\ncolor=@Variant(\\0\\0\\0\\x43garbage)\nclient_uid=@ByteArray(ab\nnetzwerk_title="
      "\"open\n",
      "[General]\nclient_uid=@ByteArray(\\xff\\0\\x)\nwork_offline=3\ncolor=@Variant("
      "\\xff\\xff\\xff\\xff)\n",
      QByteArray("[General]\nstylesheet=") + QByteArray(500000, 'a') + "\nwork_offline=3\n",
  };
  for (const QByteArray &content : files) {
    write(content);
    EXPECT_TRUE(loadConfigIni(path("in.ini")));
    EXPECT_EQ(cfg::config_tagging, nullptr);
  }
  // A sane entry after hostile ones is still read.
  write(nested);
  loadConfigIni(path("in.ini"));
  EXPECT_EQ(cfg::work_offline, 3);
}

} // namespace
