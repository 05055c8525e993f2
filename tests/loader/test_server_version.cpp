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

// What counts as the server's version: fetched, within the bound, at least
// one byte and a '.'; what an install then records.
TEST(ServerVersion, CountsOnlyAFetchedTextWithADot) {
  const QByteArray atBound = "4." + QByteArray(kMaxVersionText - 2, '1');
  struct Case {
    const char *name;
    bool fetched;
    QByteArray bytes;
    bool counts;
    QByteArray text, recorded;
  } cases[] = {
      {"a version", true, "4.12.2", true, "4.12.2", "4.12.2"},
      {"two fields", true, "4.11", true, "4.11", "4.11"},
      {"a line end kept", true, "4.12.2\n", true, "4.12.2\n", "4.12.2\n"},
      {"no dot", true, "41202", false, "41202", kUnknownServerVersion},
      {"empty", true, "", false, "", kUnknownServerVersion},
      {"not fetched", false, "", false, "", kUnknownServerVersion},
      {"at the bound", true, atBound, true, atBound, atBound},
      {"past the bound", true, atBound + "1", false, "", kUnknownServerVersion},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const ServerVersion v =
        judge_server_version(c.fetched ? c.bytes.constData() : nullptr, c.bytes.size());
    EXPECT_EQ(v.counts, c.counts);
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.recorded(), c.recorded);
  }
}
