#pragma once

// Reads one of the tables under tests/config/data: lines of tab-separated
// fields; lines starting with "#" and empty lines are skipped.

#include "tests/kit/child_process.h"

#include <QFile>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>
#include <vector>

namespace tables {

inline std::vector<QStringList> read(const QString &name, int fields) {
  std::vector<QStringList> rows;
  QFile f(kit::sourceDir() + QStringLiteral("/tests/config/data/") + name);
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
  for (const QByteArray &raw : f.readAll().split('\n')) {
    if (raw.isEmpty() || raw.startsWith('#'))
      continue;
    const QStringList row = QString::fromUtf8(raw).split(QLatin1Char('\t'));
    EXPECT_EQ(row.size(), fields) << raw.constData();
    if (row.size() == fields)
      rows.push_back(row);
  }
  return rows;
}

} // namespace tables
