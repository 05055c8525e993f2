#pragma once

#include <QByteArray>
#include <QString>

// The tree a swap set aside: where the exchange is refused, a swap sets the
// live bundle aside into its staging folder, under the bundle's own name
// beside "root" (which holds the new bundle and the record it was staged
// with), before the new one takes the live name. A cut or a kill between the
// two renames leaves the live place empty, and a start puts a tree back.
// Every function takes the cache directory's path.
namespace set_aside {

// Such a staging folder is kept (true here) until a start puts a tree back.
bool holdsTree(const QString &cacheDir, const QString &staging);
// With the live place empty, puts back the new tree when its commit can be
// finished (whole against its staged record, which names `version` from
// `source`; the record goes along, cache_state::finishCommit then writes the
// version), else the old one when it is whole against the cache's record.
// True when a tree went back. Only the holder of the update lock may call
// it, before the staging is removed.
bool restoreTree(const QString &cacheDir, const QByteArray &source, const QByteArray &version);

} // namespace set_aside
