#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

namespace kit {

// How the archive reaches tar: unpacked while it arrives (no signing key),
// or staged whole first and unpacked from the staged copy (the route of a
// signed archive, whose signature is checked in between).
enum class Route { Streamed, Staged };

// Installs archive bytes as a download does: through the product's unpack,
// handed over in pieces of `piece` bytes, then checked and committed with
// `version` recorded. False with `error` when the archive is refused; the
// old viewer then stays. `prepareViewer` runs on the staged executable.
bool unpackAndInstall(const QByteArray &archive, const QString &cache, const QByteArray &version,
                      QString *error, Route route = Route::Streamed, int piece = 4093,
                      const std::function<void(const QString &viewer)> &prepareViewer = {});

} // namespace kit
