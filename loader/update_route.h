#pragma once

#include <QByteArray>

class ARCHIV;

// How a start reaches the viewer on its site's server: the directory, the
// form of the archive and whether the web download login applies. Chosen
// once, from the current archive and the graphics mode.
struct UpdateRoute {
  QByteArray dir;
  bool compressed = false;    // fetch the ".qz" form
  bool downloadLogin = false; // log in as "download" with `download_password`
};

// None or a file-server archive: "/srv/www/htdocs" ("/srv/www/htdocs/ohnegl"
// in raster mode), the form "-compress" asked for. A web archive: "/tolvar"
// ("/ohnegl"), always the compressed form, with the download login.
UpdateRoute choose_update_route(const ARCHIV *current, int graphicsMode, bool compressRequested);
