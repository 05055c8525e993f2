#pragma once

#include <QByteArray>
#include <QList>
#include <sys/types.h>

namespace unpack {

// Starts one stage of the unpack (the decompressor or tar): `args` with
// stdin from `in`, stdout to `out` and stderr to `err`, found on PATH. The
// stage can make no device node, as root neither: tar makes a member before
// its listing line can be judged. It runs in the C locale, so tar's listing
// keeps the words it is read by. -1 when it cannot be started so.
pid_t spawnStage(const QList<QByteArray> &args, int in, int out, int err);

} // namespace unpack
