// The route of an update: directory, archive form and login, by the current
// archive's kind and the graphics mode.
#include "config/archiv_list.h"
#include "loader/options.h"
#include "loader/update_route.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Archives of protocol 0 and 1 take the login route, with directories of its own, and get the
// compressed form even where it was not requested. Protocol -1 and no archive at all share the web
// directory without a login, and there the form follows the request. Raster graphics leads to an
// "ohnegl" directory in each kind shown.
TEST(UpdateRoute, ByArchiveKindAndGraphicsMode) {
  struct Row {
    int protocol; // -2: no current archive
    int mode;
    bool compressRequested;
    const char *dir;
    bool compressed, login;
  } rows[] = {
      {-2, OPENGL_GRAPHICS, false, "/srv/www/htdocs", false, false},
      {-2, RASTER_GRAPHICS, true, "/srv/www/htdocs/ohnegl", true, false},
      {-1, OPENGL_GRAPHICS, false, "/srv/www/htdocs", false, false},
      {-1, OPENGL_GRAPHICS, true, "/srv/www/htdocs", true, false},
      {-1, RASTER_GRAPHICS, false, "/srv/www/htdocs/ohnegl", false, false},
      {0, OPENGL_GRAPHICS, false, "/tolvar", true, true},
      {0, RASTER_GRAPHICS, false, "/ohnegl", true, true},
      {1, OPENGL_GRAPHICS, false, "/tolvar", true, true},
      {1, RASTER_GRAPHICS, true, "/ohnegl", true, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << "protocol " << r.protocol << " mode " << r.mode
                                    << " compress " << r.compressRequested);
    std::unique_ptr<ARCHIV> archive;
    // A protocol of -2 builds no ARCHIV: the pointer stays null, and choose_update_route gets that
    // null as the archive.
    if (r.protocol != -2)
      archive.reset(new ARCHIV("a", "A", "host", r.protocol));
    const UpdateRoute route = choose_update_route(archive.get(), r.mode, r.compressRequested);
    EXPECT_EQ(route.dir, QByteArray(r.dir));
    EXPECT_EQ(route.compressed, r.compressed);
    EXPECT_EQ(route.downloadLogin, r.login);
  }
}

} // namespace
