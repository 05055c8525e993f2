// The loader's flow in this process, where the boxes can be read exactly.
// The flow asks a file server on 127.0.0.1:5798; the process first moves into
// a network namespace of its own, so whatever listens there on the machine
// cannot change the path a test takes.
#include "core/config_record.h"
#include "core/loader_globals.h"
#include "core/settings.h"
#include "core/tag_area.h"
#include "loader/cache_dir.h"
#include "loader/loader_main.h"
#include "loader/options.h"
#include "tests/kit/child_process.h"
#include "tests/kit/modal_answerer.h"
#include "tests/kit/scratch_home.h"
#include "tests/loader/test_update_e2e_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <cstring>
#include <gtest/gtest.h>

namespace {

class Flow : public ::testing::Test {
protected:
  void SetUp() override {
    const QString why = e2e::enterPrivateNetwork();
    if (!why.isEmpty())
      GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(home.isValid());
    ASSERT_TRUE(dir.isValid());
    std::memcpy(savedTag, tag::area(), sizeof savedTag);
    base = QFileInfo(dir.path()).canonicalFilePath() + "/base";
    const QString exe = base + "/cache/" + cache_files::kViewerExecutable;
    ASSERT_TRUE(QDir().mkpath(QFileInfo(exe).path()));
    ASSERT_TRUE(QFile::copy(kit::buildDir() + "/tests/peers/fake_viewer", exe));
    record = dir.path() + "/record.json";
    qputenv("FAKE_VIEWER_RECORD", QFile::encodeName(record));
    qputenv("TOLVAR_CACHEDIR", QFile::encodeName(base));
    initSettingsNames();
  }
  void TearDown() override {
    std::memcpy(tag::area(), savedTag, sizeof savedTag);
    qunsetenv("FAKE_VIEWER_RECORD");
    qunsetenv("TOLVAR_CACHEDIR");
    QDir::setCurrent(savedCwd);
  }
  void setTag(const QString &text) {
    std::strncpy(tag::area(), text.toUtf8().constData(), tag::kAreaSize - 1);
  }
  int flow(const QStringList &args) {
    return loader_flow("/opt/tolvarloader", QStringList{"/opt/tolvarloader"} + args, args, 64);
  }
  bool launched() {
    QDeadlineTimer deadline(10000);
    while (!QFile::exists(record) && !deadline.hasExpired())
      QThread::msleep(20);
    return QFile::exists(record);
  }

  kit::ScratchHome home;
  QTemporaryDir dir;
  QString base, record, savedCwd = QDir::currentPath();
  char savedTag[tag::kAreaSize];
};

TEST_F(Flow, UntaggedLoaderWarnsAndEnds) {
  kit::ModalAnswerer answer;
  answer.expect("Loader nicht konfiguriert", "OK");
  EXPECT_EQ(flow({"-netz", "localhost"}), 0);
  ASSERT_TRUE(answer.allAnswered()) << answer.failures().join("\n").toStdString();
  EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Tolvar Loader"));
  EXPECT_EQ(answer.seen()[0].icon, QMessageBox::Warning);
  EXPECT_EQ(graphics_mode, GRAPHICS_UNSET);
  EXPECT_FALSE(QFile::exists(record));
}

TEST_F(Flow, InvalidCallIsReportedAndTheRunGoesOn) {
  setTag("-netz localhost -noiplookup");
  kit::ModalAnswerer answer;
  answer.expect("Ungueltiger Aufruf", "OK");
  EXPECT_EQ(flow({"-s"}), 0);
  EXPECT_TRUE(answer.allAnswered()) << answer.failures().join("\n").toStdString();
  EXPECT_TRUE(launched());
  EXPECT_EQ(QDir::current().canonicalPath(), base + "/cache");
}

TEST_F(Flow, GraphicsQuestionAndItsSetting) {
  setTag("-netz localhost -noiplookup -config");
  kit::ModalAnswerer answer;
  answer.expect(QStringLiteral("Wählen Sie eine Tolvar Version:"), "&Ohne OpenGL");
  EXPECT_EQ(flow({}), 0);
  ASSERT_TRUE(answer.allAnswered()) << answer.failures().join("\n").toStdString();
  const kit::SeenBox &box = answer.seen()[0];
  EXPECT_EQ(box.title, QStringLiteral("Tolvar"));
  EXPECT_EQ(box.buttons, (QStringList{"&Ohne OpenGL", "&Mit OpenGL"}));
  EXPECT_EQ(box.defaultButton, QStringLiteral("&Mit OpenGL"));
  EXPECT_EQ(graphics_mode, RASTER_GRAPHICS);
  EXPECT_EQ(startupSettingSystemWins("OPENGL").toString(), QStringLiteral("0"));
}

TEST_F(Flow, ConfigNotAllowedWithGraphicsOption) {
  setTag("-netz localhost -noiplookup -config");
  kit::ModalAnswerer answer;
  answer.expect(QStringLiteral("Der Parameter -config ist für diese Version nicht zulässig."),
                "OK");
  EXPECT_EQ(flow({"-gl"}), 0);
  ASSERT_TRUE(answer.allAnswered()) << answer.failures().join("\n").toStdString();
  EXPECT_EQ(answer.seen()[0].icon, QMessageBox::Critical);
  EXPECT_EQ(graphics_mode, OPENGL_GRAPHICS);
  EXPECT_EQ(startupSettingSystemWins("OPENGL").toInt(), -1); // nothing stored
}

// No network name at all: no catalogue entry has it, so the catalogue says
// so and ends the program.
TEST_F(Flow, EmptyNetworkNameEndsThroughTheCatalogue) {
  setTag("-noiplookup");
  kit::useThreadsafeDeathTests();
  EXPECT_DEATH(
      {
        kit::ModalAnswerer answer;
        kit::ExpectedBox box;
        box.text = QStringLiteral("Unbekanntes Netz: ");
        box.button = QMessageBox::Ok;
        box.prepare = [](QWidget *) { fputs("BOX-SEEN\n", stderr); };
        answer.expectBox(box);
        flow({});
      },
      "BOX-SEEN.*Netzwerk  unbekannt");
}

} // namespace
