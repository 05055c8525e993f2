#pragma once

// What the logging files share among themselves; not for other code.

#include <QString>
#include <cstdio>

namespace logging_parts {

inline const char *orEmpty(const char *s) { return s ? s : ""; }
inline const char *orNull(const char *s) { return s ? s : "(null)"; }

// The log file (append) or a new BinLog that must not exist yet (not
// append), readable by the owner only.
FILE *createPrivateFile(const QString &path, bool append);

// Part of reset_logging_state.
void resetSyslogSink();

} // namespace logging_parts
