#pragma once

#include <QByteArray>
#include <cstdarg>

// What the socket and the file-server client take from the rest of the
// process: the rights gate, the debug log, the time stamp and the login
// secrets that must never reach the socket log.

// True when the permission system allows the archive over HTTPS only.
bool fclient_only_https_allowed();

// A socket-log line at level 0 goes to the process log as a debug message.
void fclient_log_debug(const QByteArray &text);

// "dd.MM.yyyy hh:mm:ss " in local time.
QByteArray fclient_time_stamp();

// A socket-log line filled in, every current login secret in what it was
// formatted with replaced by "***" (never in the format's own text).
QByteArray fclient_format_log(const char *format, va_list args);
// The forms that carry secrets (authorization values, password queries)
// hidden in a whole log text.
QByteArray fclient_redact_secret_forms(const QByteArray &text);
// The same in place for dumped bytes, keeping the length ('*' for each byte).
void fclient_mask_secret_bytes(QByteArray &bytes);
