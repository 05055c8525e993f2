// The options of a re-tagged loader reach the cached viewer when an update
// fails, also when that viewer carries an earlier tag (whose text replaced
// the marker it was first found by).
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
