#pragma once

// Small text helpers. Functions returning char* hand over a new array
// (release with delete[]).

#include <QByteArray>
#include <QString>
#include <cstdint>

char *trim_blanks(const char *text);           // only ' ' counts as blank
char *trim_backslash_blanks(const char *text); // " \ ", " \", "\ " -> "\", then trimmed
char *clone_qstring(const QString &text);      // Latin-1 bytes up to the first NUL
char *replace_clone(char **holder, const QString &text);
char *clone_bytes(const QByteArray &bytes); // the bytes and a NUL after them
// Null for a null format or a result of 4096 characters or more.
char *clonesprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// UTF-8, falling back to Latin-1 when the bytes are not valid UTF-8.
QString from_utf8(const char *bytes, int length = -1);
QString size_text(uint64_t bytes); // "1023 Bytes", "1.5 KB", ...
