#pragma once

// Names that tell this run and this build apart.

#include <QByteArray>
#include <QString>

// "prefix.client_uid.hostnumber.yyyyMMddhhmmss.counter" as UTF-8.
QByteArray unique_name(const char *prefix);
char *unique_name(char *buffer65, const char *prefix); // cut to 64 characters
QString viewer_build_tag();                            // "MacViewer64-5.2.124422"
