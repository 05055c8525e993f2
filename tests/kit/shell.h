#pragma once

// Runs a shell snippet in `dir` and fails the test when it does not end
// well; test fixtures (archives, keys) are made with the real tools.

#include <QProcess>
#include <QString>
#include <gtest/gtest.h>

namespace kit {

inline void shell(const QString &dir, const QString &script) {
  QProcess p;
  p.setWorkingDirectory(dir);
  p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-ec"), script});
  ASSERT_TRUE(p.waitForFinished(60000));
  ASSERT_EQ(p.exitCode(), 0) << script.toStdString() << p.readAllStandardError().toStdString();
}

} // namespace kit
