/*
 * Checks bounded decompression of qCompress data, which is a 4-byte big-endian length followed by
 * a zlib stream. QzDecoder and uncompressBounded take the whole form, while BoundedInflater takes
 * the bare stream. Output reaches a sink piece by piece, and a sink returning false ends the run.
 * A decoder is fed to the end of the input and then asked through finish() whether the stream was
 * complete.
 */
#include "net/bounded_inflate.h"
#include "tests/kit/qz_prefix.h"

#include <QByteArray>
#include <gtest/gtest.h>

namespace {

// Stops at the first failed feed and then skips finish(); the output gathered up to there is still
// returned, so callers must check ok.
QByteArray collect(zinflate::QzDecoder &d, const QByteArray &in, int piece, bool *ok) {
  QByteArray out;
  auto sink = [&out](const char *p, qint64 n) {
    out.append(p, int(n));
    return true;
  };
  *ok = true;
  for (int i = 0; i < in.size() && *ok; i += piece)
    *ok = d.feed(in.constData() + i, qMin(piece, in.size() - i), sink);
  *ok = *ok && d.finish();
  return out;
}

} // namespace

TEST(BoundedInflate, RoundTripInAnyPieceSize) {
  QByteArray plain;
  for (int i = 0; i < 300000; ++i)
    plain.append(char((i % 251) * 7 + i / 1000));
  const QByteArray qz = qCompress(plain, 6);
  // Pieces of 1 and 3 bytes split the length prefix, 4 ends exactly on it, 5 brings the first
  // stream byte along, and 1 MiB takes everything in one feed.
  for (int piece : {1, 3, 4, 5, 4096, 1 << 20}) {
    zinflate::QzDecoder d(plain.size());
    bool ok = false;
    EXPECT_EQ(collect(d, qz, piece, &ok), plain) << piece;
    EXPECT_TRUE(ok) << piece << d.error().toStdString();
  }
}

TEST(BoundedInflate, OutputNeverPassesTheBound) {
  // 64 MiB of zeros compress to about 64 KiB; a 1 MiB bound must stop it
  // after at most one output piece past nothing.
  const QByteArray bomb = qCompress(QByteArray(64 << 20, '\0'), 9);
  qint64 seen = 0;
  zinflate::BoundedInflater inf(1 << 20);
  const bool ok = inf.feed(bomb.constData() + 4, bomb.size() - 4, [&seen](const char *, qint64 n) {
    seen += n;
    return true;
  });
  EXPECT_FALSE(ok);
  EXPECT_LE(seen, 1 << 20);
  EXPECT_TRUE(inf.error().contains("larger"));

  // The prefix form: a lying prefix bounds the output as well.
  QByteArray out;
  QString err;
  // The caller's limit is 1 GiB here, so only the announced 1000 bytes can make this fail.
  EXPECT_FALSE(zinflate::uncompressBounded(kit::withQzPrefix(bomb, 1000), 1 << 30, &out, &err));
  EXPECT_TRUE(out.isEmpty());
  EXPECT_FALSE(zinflate::uncompressBounded(bomb, 1 << 20, &out, &err));
  EXPECT_TRUE(err.contains("announced"));
}

TEST(BoundedInflate, BrokenShortAndTrailingStreamsFail) {
  const QByteArray plain(100000, 'a');
  const QByteArray qz = qCompress(plain);
  struct Case {
    const char *name;
    QByteArray in;
  } cases[] = {
      {"empty", QByteArray()},
      {"prefix only", qz.left(4)},
      {"cut stream", qz.left(qz.size() - 3)},
      {"prefix larger than the stream", kit::withQzPrefix(qz, plain.size() + 1)},
      {"prefix smaller than the stream", kit::withQzPrefix(qz, plain.size() - 1)},
      {"bytes after the end", qz + "x"},
      {"not zlib", QByteArray("\0\0\0\x10garbagegarbage!!", 20)},
  };
  // The limit is well above 100001 bytes, so the prefixes that are off by one fail for the
  // mismatch alone.
  for (const Case &c : cases) {
    QByteArray out("untouched");
    QString err;
    EXPECT_FALSE(zinflate::uncompressBounded(c.in, 1 << 20, &out, &err)) << c.name;
    EXPECT_EQ(out, "untouched") << c.name;
    EXPECT_FALSE(err.isEmpty()) << c.name;
  }
  QByteArray out;
  // A limit equal to the plain size is still enough.
  EXPECT_TRUE(zinflate::uncompressBounded(qz, plain.size(), &out));
  EXPECT_EQ(out, plain);
}

TEST(BoundedInflate, RefusingSinkStopsTheInflate) {
  const QByteArray qz = qCompress(QByteArray(1 << 20, 'z'));
  zinflate::QzDecoder d(1 << 20);
  int calls = 0;
  // The sink accepts the first piece (1 < 2) and refuses the second (2 < 2), so a count above 2
  // would mean output continued after a refusal.
  EXPECT_FALSE(
      d.feed(qz.constData(), qz.size(), [&calls](const char *, qint64) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(d.finish());
}
