#pragma once

#include <QByteArray>

// What the socket and the file-server client take from the rest of the
// process: the rights gate, the debug log, the time stamp and the login
// secrets that must never reach the socket log.

// True when the permission system allows the archive over HTTPS only.
bool fclient_only_https_allowed();

// A socket-log line at level 0 goes to the process log as a debug message.
void fclient_log_debug(const QByteArray &text);

// "dd.MM.yyyy hh:mm:ss " in local time.
QByteArray fclient_time_stamp();

// Replaces every current login secret in a log text by "***".
QByteArray fclient_redact_secrets(const QByteArray &text);
// The same in place for dumped bytes, keeping the length ('*' for each byte).
void fclient_mask_secret_bytes(QByteArray &bytes);
