#pragma once

// The syntax of Qt's INI text as QSettings reads it: logical lines (quoting,
// escaped line ends, comments) and the unescaping of an entry's value into
// its text or the items of a list.

#include <QByteArray>
#include <QStringList>

class QTextCodec;

// One logical line from pos on: leading blanks and comment lines skipped, a
// quoted part or a backslash-escaped line end kept inside it. The line is
// data[lineStart, lineStart + lineLen); equalsPos is its first '=' outside
// quotes, or -1. False at the end of the data.
bool readIniLine(const QByteArray &data, int &pos, int &lineStart, int &lineLen, int &equalsPos);

// The value str[from, to) of an entry: its one text, or the items of the
// list an unquoted comma makes of it (two at least). Escapes as QSettings
// reads them (\0 and other octal, \xNN, the C letters); trailing blanks of
// an unquoted item go, back to its last escape at most. Plain text is
// decoded by codec, or as Latin-1 without one.
QStringList unescapeIniValue(const QByteArray &str, int from, int to, QTextCodec *codec);
