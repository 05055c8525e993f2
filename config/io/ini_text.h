#pragma once

// Reads the text of a settings file in Qt's INI format from memory, the way
// QSettings reads it from disk: sections, comments, quoting, escapes, "%XX"
// key escapes, comma lists and the "@Type(...)" forms. An entry of a section
// other than "General" is named "section/key"; a later entry of a name wins.
// Lines Qt would call malformed are skipped as Qt skips them.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariant>

QMap<QString, QVariant> parseIniText(const QByteArray &data);
