#pragma once

#include <QString>
#include <QStringList>

namespace platform {
// Starts `program` (a path) with `args` in a session of its own, in this
// process's working directory and environment, and does not wait for it.
// True once the program runs; false when it could not be executed.
bool startDetached(const QString &program, const QStringList &args);
} // namespace platform
