// The options of a re-tagged loader reach the cached viewer when an update
// fails, also when that viewer carries an earlier tag (whose text replaced
// the marker it was first found by).
#include "core/tag_area.h"
#include "tests/loader/test_update_e2e_fixture.h"

using namespace e2e;

namespace {

class Retag : public UpdateE2E {};

} // namespace

TEST_F(Retag, CachedViewerTaggedBeforeTakesTheNewTagWhenTheUpdateFails) {
  installGood("4.12.1");
  serve("4.12.2", makeArchive("4.12.2", Kind::Corrupt));
  const QString base = "-netz localhost -noiplookup -cachedir " + cacheBase;
  const QString viewerBase = "-netz localhost -cachedir " + cache;
  // Longer, then shorter again: each tagging finds the area the one before
  // left.
  for (const QString &more : {QStringLiteral(" -norisport -nodicom"), QString()}) {
    SCOPED_TRACE(more.toStdString());
    waitForLastViewer();
    tagLoader(base + more);
    const LoaderRun r = start();
    EXPECT_TRUE(r.output.contains("Update fehlgeschlagen")) << r.describe().toStdString();
    ASSERT_TRUE(r.viewer.started) << r.describe().toStdString();
    EXPECT_EQ(r.viewer.tag.toStdString(), (viewerBase + more).toStdString())
        << r.describe().toStdString();
    EXPECT_FALSE(r.output.contains("Tag nicht geschrieben")) << r.describe().toStdString();
    EXPECT_EQ(installedVersion().toStdString(), "4.12.1");
  }
}

// A loader copy whose tag holds the tag marker (the tagging tool refuses
// it) never writes that tag into the viewer: were it written, each failed
// update would find the marker inside the viewer's own tag and write there,
// further on each time, until it wrote past the area into the viewer. The
// viewer's tag area keeps the tag the install wrote, and every byte outside
// it stays as the archive brought it.
TEST_F(Retag, TagHoldingTheMarkerNeverWritesOutsideTheViewersArea) {
  installGood("4.12.1");
  const QByteArray packed = readFile(buildDir() + "/tests/peers/fake_viewer");
  const int area = packed.indexOf(tagMarker());
  ASSERT_GE(area, 0);
  const QByteArray tagText =
      "-netz localhost -noiplookup -cachedir " + QFile::encodeName(cacheBase) + " " + tagMarker();
  QByteArray said;
  EXPECT_FALSE(tagLoaderCopy(tmp.filePath("refused"), QString::fromUtf8(tagText), &said));
  EXPECT_TRUE(said.contains("the tag holds the tag marker")) << said.constData();
  ASSERT_TRUE(tagLoaderCopyUnchecked(loader, tagText));
  serve("4.12.2", makeArchive("4.12.2", Kind::Corrupt));
  const QString viewerPath = cache + "/kalmiranrt.app/Contents/MacOS/kalmiranrt";
  const QByteArray installedArea = readFile(viewerPath).mid(area, tag::kAreaSize);
  ASSERT_EQ(installedArea.size(), tag::kAreaSize);
  ASSERT_FALSE(installedArea.contains(tagMarker()));
  const auto outside = [&](QByteArray bytes) { return bytes.remove(area, tag::kAreaSize); };
  for (int run = 1; run <= 15; ++run) {
    SCOPED_TRACE(run);
    waitForLastViewer();
    const LoaderRun r = start();
    EXPECT_TRUE(r.output.contains("Update fehlgeschlagen")) << r.describe().toStdString();
    ASSERT_TRUE(r.viewer.started) << r.describe().toStdString();
    EXPECT_TRUE(r.output.contains("der Tag enthaelt die Tag-Marke")) << r.describe().toStdString();
    const QByteArray viewer = readFile(viewerPath);
    ASSERT_EQ(viewer.size(), packed.size());
    // The bytes themselves, not the log line: the tag was not written.
    ASSERT_EQ(viewer.mid(area, tag::kAreaSize).toStdString(), installedArea.toStdString());
    const QByteArray now = outside(viewer), before = outside(packed);
    int differs = 0;
    while (differs < now.size() && now[differs] == before[differs])
      ++differs;
    ASSERT_EQ(differs, now.size())
        << "changed at offset " << (differs < area ? differs : differs + tag::kAreaSize);
  }
}
