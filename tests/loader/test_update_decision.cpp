// When a start downloads the viewer, asks first, or starts the cached one.
#include "loader/update_decision.h"

#include <gtest/gtest.h>

using update::UpdateStep;

// The rows together fix an order of precedence: force gives Download whatever else holds; then an
// unknown server version starts a whole viewer or gives DownloadUnknownVersion; then a viewer that
// is not whole is downloaded unasked; only then does a changed version lead to AskFirst or
// Download, depending on netChanged.
TEST(UpdateDecision, TheCasesOfOneStart) {
  struct Case {
    const char *what;
    // Rows fill these by position and all five are bool, so swapping two still compiles: true,
    // true, true, false, true expects AskFirst, but with force also true it expects Download.
    bool known, changed, whole, force, netChanged;
    UpdateStep step;
  } cases[] = {
      {"same version, whole viewer", true, false, true, false, false, UpdateStep::StartCached},
      {"new version", true, true, true, false, false, UpdateStep::Download},
      {"new version after a network change: asked", true, true, true, false, true,
       UpdateStep::AskFirst},
      {"new version, network changed, -forcereload: not asked", true, true, true, true, true,
       UpdateStep::Download},
      {"same version, -forcereload", true, false, true, true, false, UpdateStep::Download},
      {"same version, network changed: nothing to ask", true, false, true, false, true,
       UpdateStep::StartCached},
      {"same version, viewer missing or damaged", true, false, false, false, false,
       UpdateStep::Download},
      {"new version, network changed, no viewer: not asked", true, true, false, false, true,
       UpdateStep::Download},
      {"no server version, whole viewer: unchanged", false, false, true, false, false,
       UpdateStep::StartCached},
      {"no server version counts as unchanged whatever the cache holds", false, true, true, false,
       true, UpdateStep::StartCached},
      {"no server version, no viewer: the unknown version", false, false, false, false, false,
       UpdateStep::DownloadUnknownVersion},
      {"no server version, -forcereload: without the box", false, false, true, true, false,
       UpdateStep::Download},
      {"no server version, no viewer, -forcereload", false, false, false, true, false,
       UpdateStep::Download},
  };
  for (const Case &c : cases) {
    // Made anew for each row, so no fact carries over from the row before.
    update::UpdateFacts f;
    f.serverVersionKnown = c.known;
    f.versionChanged = c.changed;
    f.viewerWhole = c.whole;
    f.forceReload = c.force;
    f.networkChanged = c.netChanged;
    // EXPECT rather than ASSERT lets the later rows run after a mismatch; the text names the
    // failing row, as they all share this line.
    EXPECT_EQ(update::decideUpdate(f), c.step) << c.what;
  }
}
