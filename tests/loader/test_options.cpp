#include "core/config_record.h"
#include "core/loader_globals.h"
#include "core/tag_area.h"
#include "loader/cache_dir.h"
#include "loader/options.h"
#include "tests/kit/child_process.h"
#include "tests/kit/core/tag_scope.h"
#include "tests/kit/cwd_scope.h"
#include "tests/kit/modal_answerer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QStringList args(std::initializer_list<const char *> list) {
  QStringList out{QStringLiteral("tolvarloader")};
  for (const char *s : list)
    out << QString::fromUtf8(s);
  return out;
}

// --- parse_options ---------------------------------------------------------

TEST(ParseOptions, SetsLoaderStateAndSkipsViewerOptions) {
  EXPECT_EQ(parse_options(args({"-norisport", "-netz", "dörfli", "-s", "srv1", "-compress",
                                "-citrix", "-noiplookup", "-forcereload", "-config", "-viewer",
                                "-allowviewer64", "-fixedname", "x", "patient"})),
            0);
  EXPECT_EQ(requested_netz_name, QStringLiteral("dörfli"));
  EXPECT_EQ(servername, QByteArray("srv1"));
  EXPECT_TRUE(compress_download && citrix_mode && no_ip_lookup && force_reload && config_mode);
  EXPECT_EQ(graphics_mode, GRAPHICS_UNSET);
}

TEST(ParseOptions, OptionWithoutValueFails) {
  struct Case {
    const char *option;
  } cases[] = {{"-netz"}, {"-s"}, {"-cachedir"}};
  for (const Case &c : cases) {
    servername = QByteArray("before");
    cfg::cachedir = QStringLiteral("before");
    EXPECT_EQ(parse_options(args({"-compress", c.option})), -1) << c.option;
    EXPECT_EQ(servername, QByteArray("before")) << c.option;
    EXPECT_EQ(cfg::cachedir, QStringLiteral("before")) << c.option;
  }
  EXPECT_EQ(parse_options(QStringList{QStringLiteral("only-program")}), 0);
}

TEST(ParseOptions, CachedirDotAndEnvironmentNames) {
  kit::CwdScope cwd;
  QTemporaryDir dir;
  ASSERT_TRUE(QDir::setCurrent(dir.path()));
  ASSERT_EQ(parse_options(args({"-cachedir", "."})), 0);
  EXPECT_EQ(cfg::cachedir, QDir::currentPath());

  qputenv("TOLVAR_TEST_PLACE", "/srv/place");
  ASSERT_EQ(parse_options(args({"-cachedir", "%tolvar_test_PLACE%/c/%TOLVAR_TEST_PLACE%"})), 0);
  qunsetenv("TOLVAR_TEST_PLACE");
  EXPECT_EQ(cfg::cachedir, QStringLiteral("/srv/place/c//srv/place"));
}

// "-gl" on the command line and "-nogl" in the tag: the tag's raster mode
// wins after the critical box names the other option.
TEST(ParseOptions, GlAgainstNoglAcrossCommandLineAndTag) {
  {
    kit::ModalAnswerer answer;
    answer.expect(QStringLiteral("Der Parameter -gl ist für diese Version nicht zulässig."), "OK");
    ASSERT_EQ(parse_options(args({"-gl"})), 0);
    EXPECT_EQ(graphics_mode, OPENGL_GRAPHICS);
    parse_options(tag_arguments(QStringLiteral("-netz a -nogl")));
    EXPECT_EQ(graphics_mode, RASTER_GRAPHICS);
    ASSERT_TRUE(answer.allAnswered()) << answer.failures().join("\n").toStdString();
    EXPECT_EQ(answer.seen().at(0).title, QStringLiteral("Tolvar"));
    EXPECT_EQ(answer.seen().at(0).icon, QMessageBox::Critical);
  }

  kit::ModalAnswerer again;
  again.expect(QStringLiteral("Der Parameter -nogl ist für diese Version nicht zulässig."), "OK");
  parse_options(args({"-gl"}));
  EXPECT_EQ(graphics_mode, OPENGL_GRAPHICS);
  EXPECT_TRUE(again.allAnswered());
  parse_options(args({"-gl"})); // same mode again: no box
}

// --- tag tokens -------------------------------------------------------------

TEST(TagArguments, BlanksAndTokenLimit) {
  struct Case {
    const char *tag;
    QStringList tokens;
  } cases[] = {
      {"-netz a", {"-netz", "a"}},
      {"-netz  a", {"-netz", "", "a"}},
      {"-netz a ", {"-netz", "a"}},
      {"1 2 3 4 5 6 7 8 9 -nogl", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
      {"1 2 3 4 5 6 7 8 9 ", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(tag_arguments(QString::fromUtf8(c.tag)), QStringList{"tolvar"} + c.tokens) << c.tag;

  // The tenth token is lost, so this tag sets no graphics mode.
  parse_options(tag_arguments(QStringLiteral("1 2 3 4 5 6 7 8 9 -nogl")));
  EXPECT_EQ(graphics_mode, GRAPHICS_UNSET);
  // An empty token between "-netz" and its value is taken as the value.
  parse_options(tag_arguments(QStringLiteral("-netz  demo")));
  EXPECT_EQ(requested_netz_name, QString());
}

// --- /etc/viewer.cfg --------------------------------------------------------

TEST(ViewerCfg, NetzLines) {
  QTemporaryDir dir;
  const QString path = dir.filePath("viewer.cfg");
  struct Case {
    QByteArray content;
    QString name;
  } cases[] = {
      {"netz=pelnau\n", "pelnau"},
      {"netz pelnau", "pelnau"},
      {"other\nnetz:one\nnetz two\n", "two"}, // the last line wins
      {"netz\n", ""},
      {"netzwerk\n", "erk"}, // the fifth character is a separator of any kind
      {"# netz x\n", "keep"},
      // A line of more than 99 characters is read in pieces.
      {QByteArray(99, 'a') + "netz=late\n", "late"},
  };
  for (const Case &c : cases) {
    netz_name = QStringLiteral("keep");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(c.content);
    f.close();
    read_viewer_cfg_file(path);
    EXPECT_EQ(netz_name, c.name) << c.content.constData();
  }
  netz_name = QStringLiteral("keep");
  read_viewer_cfg_file(dir.filePath("missing.cfg"));
  EXPECT_EQ(netz_name, QStringLiteral("keep"));
}

TEST(StartInformation, OneOptionALine) {
  {
    kit::TagScope scope("-netz a -s b -norisport");
    EXPECT_EQ(
        start_information_text("/opt/tv/tolvarloader"),
        QStringLiteral("Tolvar Loader\n\nDateiname: tolvarloader\n\nPfad: /opt/tv\n\n"
                       "Version: 5.2.124422\n\nKonfiguration:\n  -netz a\n  -s b\n  -norisport"));
  }
  EXPECT_TRUE(start_information_text("/opt/tv/tolvarloader")
                  .endsWith(QStringLiteral("Konfiguration:\n  !!! nicht vorhanden !!!")));
}

} // namespace
