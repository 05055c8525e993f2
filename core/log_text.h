#pragma once

// Log texts with the login secrets kept out: masked in what a message is
// formatted with and in texts from outside, and the forms that carry them
// hidden. Below the logging sinks, so that every room of core can shape a
// text for the log.

#include <QByteArray>
#include <QList>
#include <QString>
#include <cstdarg>

// A printf format filled in, with the current web and proxy passwords and the
// Yubikey code replaced by "***" in each conversion's output, never in the
// format's own text: a password equal to a word of a message would otherwise
// show by its place. Only secrets of at least six characters are searched
// for (a short one replaced inside ordinary words would show where it stood;
// no message formats a secret).
QByteArray format_log_text(const char *format, va_list args);
// A text from a peer or a file as it goes into a log line (an argument of a
// log call): the login secrets masked as above, bytes below 0x20 and 0x7f as
// "\xNN", all else as it is. "(null)" for a null pointer.
QByteArray log_text(const QByteArray &bytes);
QByteArray log_text(const char *bytes);
QByteArray log_text(const QString &text);
// The forms that carry secrets, hidden in a whole log text: the values of
// Authorization/Proxy-Authorization headers and of password/yubikey form
// fields.
QString redact_secret_forms(const QString &text);
// Every sink that cuts a text: redact the whole text first, then cut, so no
// start of a secret survives the cut.
QByteArray redacted_cut(const QByteArray &utf8, int maxBytes);
// The same secrets masked byte for byte ('*'), in UTF-8 and Latin-1, for
// dumped bytes; mask the whole data before cutting it.
void mask_secret_bytes(QByteArray &bytes);
QList<QByteArray> login_secret_bytes();
// Takes a copy of the login globals for logging threads; called where the
// login changes. Logging on the GUI thread takes a fresh copy itself.
void note_login_secrets();
// Forgets the noted copy (part of reset_logging_state).
void forget_login_secrets();
