// Archives whose folders and executable come read-only, installed, updated
// and started from the cache by an ordinary user (and by root), on a cache
// that exchanges names and on one that swaps by two renames. Moving a folder
// to another parent needs the owner's write permission on it, and the tag
// write needs it on the executable: the loader gives exactly that bit to
// its own files and keeps every other mode of the archive.
#include "tests/loader/test_update_e2e_image_cache.h"

#include <sys/stat.h>
#include <tuple>
#include <vector>

using namespace e2e;

namespace {

struct Entry {
  const char *path; // below the cache
  mode_t packed;    // in the archive
  mode_t installed; // in the cache
};

struct ModeCase {
  const char *name;
  std::vector<Entry> entries;
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

const char kExecutable[] = "kalmiranrt.app/Contents/MacOS/kalmiranrt";

const ModeCase kCases[] = {
    {"ReadOnlyTopFolder", {{"kalmiranrt.app", 0555, 0755}}},
    {"ReadOnlyExecutable", {{kExecutable, 0555, 0755}}},
    // Only the owner's write bit is given, and only to what a move or the
    // tag needs: inner folders and files stay read-only, group and other
    // bits stay as they came. (Every start makes the executable 0755.)
    {"EverythingReadOnly",
     {{"kalmiranrt.app", 0551, 0751},
      {"kalmiranrt.app/Contents", 0555, 0555},
      {"kalmiranrt.app/Contents/MacOS", 0550, 0550},
      {kExecutable, 0555, 0755},
      {"kalmiranrt.app/Contents/Resources", 0555, 0555},
      {"kalmiranrt.app/Contents/Resources/version", 0440, 0440}}},
};

// The case, the loader runs as the ordinary user, the cache is on FUSE.
using Param = std::tuple<ModeCase, bool, bool>;

class ArchiveModes : public FuseCacheE2E, public testing::WithParamInterface<Param> {
protected:
  void SetUp() override {
    FuseCacheE2E::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    if (std::get<1>(GetParam()))
      handOverToUser();
  }
  bool onFuse() const override { return std::get<2>(GetParam()); }

  const ModeCase &modeCase() const { return std::get<0>(GetParam()); }

  // Packs `version` with the row's modes.
  QByteArray archive(const QByteArray &version) {
    QString script = QStringLiteral("true");
    for (const Entry &e : modeCase().entries)
      script += QStringLiteral(" && chmod %1 '%2'").arg(e.packed, 0, 8).arg(e.path);
    return makeArchiveWith(version, script);
  }

  mode_t modeOf(const QString &path) const {
    struct stat st;
    return ::lstat(QFile::encodeName(cache + "/" + path).constData(), &st) == 0 ? st.st_mode & 07777
                                                                                : mode_t(-1);
  }

  void expectInstalledModes() const {
    for (const Entry &e : modeCase().entries)
      EXPECT_EQ(modeOf(e.path), e.installed) << e.path;
  }
};

} // namespace

TEST_P(ArchiveModes, InstallUpdateAndCachedStartTagTheViewer) {
  for (const QByteArray version : {"4.21.1", "4.21.2"}) {
    SCOPED_TRACE(version.constData());
    // The swap moves the live bundle too: as the archive made it.
    for (const Entry &e : modeCase().entries)
      ::chmod(QFile::encodeName(cache + "/" + e.path).constData(), e.packed);
    serve(version, archive(version));
    const LoaderRun r = startHere();
    // The fake viewer reports the text of its own tag area.
    expectViewerStarted(r);
    EXPECT_FALSE(r.output.contains("fehlgeschlagen")) << r.describe().toStdString();
    EXPECT_FALSE(r.output.contains("Tag nicht geschrieben")) << r.describe().toStdString();
    EXPECT_TRUE(peer.fetched().contains(kArchive)) << r.describe().toStdString();
    EXPECT_EQ(installedVersion(), version) << r.describe().toStdString();
    EXPECT_EQ(versionFile(), version);
    EXPECT_EQ(r.viewer.version, version);
    expectInstalledModes();
  }

  // The next start finds the cache whole.
  LoaderRun r = startHere();
  expectViewerStarted(r);
  EXPECT_EQ(peer.fetched(), QList<QByteArray>{"macversion.txt"}) << r.describe().toStdString();
  EXPECT_EQ(r.viewer.version, "4.21.2");
  expectInstalledModes();

  // An update that fails tags the cached viewer for a re-tagged loader,
  // also when its executable has the archive's read-only mode again.
  tagLoader("-netz localhost -noiplookup -nodicom -cachedir " + cacheBase);
  ASSERT_EQ(::chmod(QFile::encodeName(cache + "/" + kExecutable).constData(), 0555), 0);
  serve("4.21.3", makeArchive("4.21.3", Kind::Corrupt));
  r = startHere();
  ASSERT_TRUE(r.viewer.started) << r.describe().toStdString();
  EXPECT_TRUE(r.output.contains("Update fehlgeschlagen")) << r.describe().toStdString();
  EXPECT_EQ(r.viewer.tag.toStdString(),
            ("-netz localhost -nodicom -cachedir " + cache).toStdString())
      << r.describe().toStdString();
  EXPECT_EQ(r.viewer.version, "4.21.2");
  expectInstalledModes();
}

INSTANTIATE_TEST_SUITE_P(Rows, ArchiveModes,
                         testing::Combine(testing::ValuesIn(kCases), testing::Bool(),
                                          testing::Bool()),
                         [](const testing::TestParamInfo<Param> &i) {
                           return std::string(std::get<0>(i.param).name) +
                                  (std::get<1>(i.param) ? "_AsNobody" : "_AsThisUser") +
                                  (std::get<2>(i.param) ? "_Fuse" : "_Local");
                         });
