#pragma once

// The socket log of NativeSocket (level and file name: core/log/socket_log_switch.h).

#include <QByteArray>

// The one writer of socket log lines (printf format).
void socket_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Dump text of the first min(size, limit) bytes, 16 to a line.
QByteArray hex_dump(const void *data, int limit, int size);
// Closes the log file; the next line opens it again.
void close_socket_log();
