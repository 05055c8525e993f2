/*
 * Maps the kind of the current archive and the graphics mode to a download route, without touching
 * any shared state.
 */
#include "loader/update_route.h"

#include "config/archiv_list.h"
#include "loader/options.h"

UpdateRoute choose_update_route(const ARCHIV *current, int graphicsMode, bool compressRequested) {
  const bool opengl = graphicsMode == OPENGL_GRAPHICS;
  UpdateRoute route;
  // The null test comes first, since isWeb() needs an object.
  if (!current || !current->isWeb()) {
    route.dir = opengl ? "/srv/www/htdocs" : "/srv/www/htdocs/ohnegl";
    route.compressed = compressRequested;
    return route;
  }
  route.dir = opengl ? "/tolvar" : "/ohnegl";
  route.compressed = true;
  route.downloadLogin = true;
  return route;
}
