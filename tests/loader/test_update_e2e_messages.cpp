// The boxes of the update step, read in-process where the answerer sees
// their texts: the loader's flow runs in this test process against the same
// file server (the viewer is installed by a first run of the built loader).
#include "tests/loader/test_update_e2e_fixture.h"

#include "core/config_record.h"
#include "loader/options.h"
#include "tests/kit/modal_answerer.h"

using namespace e2e;

namespace {

class UpdateMessages : public UpdateE2E {
protected:
  // Runs the flow in this process with `tag` as this loader's tag.
  void flow(const QString &tag, const QStringList &args, int bits) {
    init_loader_options(); // a fresh start of the loader each time
    tagText = tag.toLatin1();
    cfg::config_tagging = tagText.data();
    record = tmp.filePath(QStringLiteral("inprocess-%1.json").arg(++runs));
    qputenv("FAKE_VIEWER_RECORD", QFile::encodeName(record));
    const QString program = tmp.filePath("tolvar");
    EXPECT_EQ(loader_flow(program, QStringList{program} + args, args, bits), 0);
  }
  ViewerStart launched() {
    waitFor([&] { return QFile::exists(record); }, 10000);
    return readViewerRecord(record);
  }
  QByteArray tagText;
  QString record;
};

} // namespace

TEST_F(UpdateMessages, TooSmallArchiveIsReportedAndTheCachedViewerStarts) {
  installGood("4.12.1");
  QFile::link(".", htdocs + "/ohnegl"); // raster mode asks one directory down
  struct Case {
    QStringList args;
    int bits;
    const char *text;
  } cases[] = {
      {{}, 64, "Update fehlgeschlagen\nKeine 64 Bit Tolvar auf Server \"127.0.0.1\"."},
      {{"-nogl"}, 32, "Update fehlgeschlagen\nKeine 32 Bit Nogl Tolvar auf Server \"127.0.0.1\"."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    serve("4.12.2", makeArchive("4.12.2", Kind::Good, 5000000));
    peer.clearLog();
    {
      kit::ModalAnswerer answer;
      answer.expect(c.text, "OK");
      flow("-netz localhost -noiplookup -cachedir " + cacheBase, c.args, c.bits);
    }
    EXPECT_TRUE(peer.fetched().contains(kArchive));
    EXPECT_TRUE(launched().started);
    EXPECT_EQ(installedVersion(), "4.12.1");
    EXPECT_EQ(versionFile(), "4.12.1");
  }
}

// After a change of network the user is asked; "&Nein" keeps the cached
// viewer, Escape counts as "&Ja".
TEST_F(UpdateMessages, UpdateQuestionAfterANetworkChange) {
  installGood("4.12.1");
  serve("4.12.2", makeArchive("4.12.2"));
  const QString question = "Eine neue Tolvar Version ist verfügbar, jetzt updaten ?";
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    // The network this cache last saw; detection here finds only loopback.
    ASSERT_TRUE(writeFile(cache + "/netzinfo.txt", "dicomdironly"));
    peer.clearLog();
    {
      kit::ModalAnswerer answer;
      answer.expect("Nur 127.0.0.0 Netz\nSchalte auf Offline Betrieb", "OK");
      if (yes)
        answer.expectEscape(question);
      else
        answer.expect(question, "&Nein");
      flow("-netz localhost -cachedir " + cacheBase, {}, 64);
      ASSERT_EQ(answer.seen().size(), 2);
      EXPECT_EQ(answer.seen()[1].title, QString());
      EXPECT_EQ(answer.seen()[1].defaultButton, "&Nein");
    }
    EXPECT_EQ(peer.fetched().contains(kArchive), yes);
    EXPECT_TRUE(launched().started);
    EXPECT_EQ(installedVersion(), yes ? "4.12.2" : "4.12.1");
  }
}
