#include "loader/server_version.h"

#include <QByteArray>
#include <gtest/gtest.h>

TEST(Versions, NewerThanTheFixedNameRelease) {
  struct Case {
    const char *version;
    bool knows;
  } cases[] = {{"4.11.87155", false}, {"4.11.87156", true},  {"4.12.0", true},
               {"5.0.0", true},       {"4.11", false},       {"3.99.99999", false},
               {"x.y.z", false},      {"4.11.87156\n", true}};
  for (const Case &c : cases)
    EXPECT_EQ(version_knows_loaderinfo(c.version), c.knows) << c.version;
}

// A version text comes from the server or the cache: logged short and with
// its control bytes escaped.
TEST(VersionForLog, ShortAndEscaped) {
  const QByteArray longText = "4.11\x1b[2J" + QByteArray(100, '7');
  struct Case {
    QByteArray in, want;
  } cases[] = {
      {"4.11.87156", "4.11.87156"},
      {"4.11.87156\r\n", "4.11.87156\\x0d\\x0a"},
      {QByteArray(kVersionLogPrefix, '7'), QByteArray(kVersionLogPrefix, '7')},
      {longText, "4.11\\x1b[2J" + QByteArray(kVersionLogPrefix - 8, '7') + "... (108 Bytes)"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(version_for_log(c.in), c.want) << c.in.toStdString();
}
