#pragma once

// The one line a remote-log call appends: date and time, the viewer build,
// host and user, then the message (`message` is a pattern).

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

namespace kit {

inline bool isRemoteLogLine(const QByteArray &text, const QString &message) {
  return QRegularExpression(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d "
                                           "Viewer(32|64)-5\\.2\\.124422 \\S+ \\S* ") +
                            message + QStringLiteral("\n$"))
      .match(QString::fromLatin1(text))
      .hasMatch();
}

} // namespace kit
