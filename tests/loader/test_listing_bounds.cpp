// The unpack's bounds over tar's listing, as a pure counter: fed listing
// bytes in any pieces, it says whether the unpack may go on.
#include "loader/listing_bounds.h"

#include <QByteArray>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using unpack::ListingBounds;
using Verdict = unpack::ListingBounds::Verdict;

namespace {

// One regular file as a line of a verbose tar listing; the size is the third field, and the
// newline ends the entry.
QByteArray member(qint64 size, const QByteArray &name) {
  return "-rw-r--r-- 0/0 " + QByteArray::number(size) + " 2026-12-17 12:35:36 kalmiranrt.app/" +
         name + "\n";
}

// Numbered names f0, f1 and so on; the sizes add up to count * size.
QByteArray members(int count, qint64 size) {
  QByteArray out;
  for (int i = 0; i < count; ++i)
    out += member(size, "f" + QByteArray::number(i));
  return out;
}

constexpr qint64 kMiB = qint64(1) << 20;

// `why` is compared as a prefix only. `members` is the count after the whole listing, including
// the member that broke a bound but none behind a refused one.
struct Row {
  const char *name;
  QByteArray listing;
  qint64 freeAtStart; // -1: unknown
  qint64 freeNow;     // -1: unknown
  Verdict verdict;
  std::string why; // start of the reason
  int members;
};

// Bounds are tested in pairs, at the limit and just past it. For bytes, (max - 5) + 6 is max + 1.
// For room, a start of minimum + 10 MiB takes 10 MiB exactly, and one byte more falls short. With
// the start unknown, even a later free space of 0 gives Go.
std::vector<Row> rows() {
  const QByteArray dir = "drwxr-xr-x 0/0 0 2026-12-17 12:35:36 kalmiranrt.app/\n";
  const QByteArray made = "drwxr-xr-x                     Creating directory: kalmiranrt.app\n";
  // The name alone has the full permitted length, so the fields before it push the line past the
  // limit.
  const QByteArray longLine = member(1, QByteArray(unpack::kMaxListingLine, 'n'));
  return {
      {"plain members", dir + members(3, 10), -1, -1, Verdict::Go, "", 4},
      {"empty lines count nothing", "\n\n" + member(1, "a") + "\n", -1, -1, Verdict::Go, "", 1},
      {"a refused member",
       member(1, "a") + "crw-r--r-- 0/0 1,1 2026-12-17 12:35:36 x\n" + member(1, "b"), -1, -1,
       Verdict::Refused, "Unerlaubter", 1},
      {"a line too long", longLine, -1, -1, Verdict::Refused,
       "Unerlaubter Eintrag im Archiv: Zeile zu lang", 0},
      {"entries at the bound", members(unpack::kMaxUnpackedEntries, 0), -1, -1, Verdict::Go, "",
       unpack::kMaxUnpackedEntries},
      {"one entry past it", members(unpack::kMaxUnpackedEntries + 1, 0), -1, -1, Verdict::Bound,
       "Archiv hat mehr als 50000 Eintraege", unpack::kMaxUnpackedEntries + 1},
      {"bytes at the bound", member(unpack::kMaxUnpackedBytes, "big"), -1, -1, Verdict::Go, "", 1},
      {"bytes past it in two members", member(unpack::kMaxUnpackedBytes - 5, "a") + member(6, "b"),
       -1, -1, Verdict::Bound, "Archiv entpackt mehr als 4096 MiB", 2},
      {"room for what is listed", member(10 * kMiB, "a"), unpack::kMinFreeCacheBytes + 10 * kMiB,
       -1, Verdict::Go, "", 1},
      {"a block short of room", member(10 * kMiB + 1, "a"), unpack::kMinFreeCacheBytes + 10 * kMiB,
       -1, Verdict::Bound, "Zu wenig Platz im Cache: weniger als 128 MiB frei", 1},
      {"others took the room", member(1, "a"), qint64(1) << 40, unpack::kMinFreeCacheBytes - 1,
       Verdict::Bound, "Zu wenig Platz", 1},
      {"free space unknown", member(qint64(3) << 30, "a"), -1, 0, Verdict::Go, "", 1},
      {"tar's own directories are entries, no members", made + made, -1, -1, Verdict::Go, "", 0},
  };
}

TEST(ListingBounds, VerdictsOverWholeListings) {
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.name);
    ListingBounds bounds(row.freeAtStart, 4096);
    bounds.feed(row.listing.constData(), row.listing.size());
    // Finish comes after the last piece, so that a line still open is judged before the room is
    // checked.
    bounds.finish();
    bounds.checkRoom(row.freeNow);
    EXPECT_EQ(bounds.verdict(), row.verdict);
    EXPECT_EQ(bounds.why().toStdString().substr(0, row.why.size()), row.why);
    // An empty expected prefix matches any reason, so this line makes sure that Go comes with none
    // and the other verdicts with one.
    EXPECT_EQ(bounds.why().isEmpty(), row.verdict == Verdict::Go);
    EXPECT_EQ(bounds.members(), row.members);
  }
}

// The listing arrives through a pipe in pieces of any size: the verdict is
// the same as over the whole.
TEST(ListingBounds, PiecesOfAnySizeGiveTheSameVerdict) {
  for (const Row &row : rows()) {
    // Trying every piece size feeds about size * size bytes, too much for the listings with tens
    // of thousands of entries.
    if (row.listing.size() > 4096)
      continue;
    SCOPED_TRACE(row.name);
    // From single bytes up to the whole listing at once, so cuts fall inside fields and at line
    // ends. A listing of 100 bytes in pieces of 30 arrives as 30, 30, 30 and 10.
    for (int piece = 1; piece <= row.listing.size(); ++piece) {
      // A new counter for each piece size, since verdict and counts build up over its life.
      ListingBounds bounds(row.freeAtStart, 4096);
      for (int at = 0; at < row.listing.size(); at += piece)
        bounds.feed(row.listing.constData() + at, qMin(piece, row.listing.size() - at));
      bounds.finish();
      bounds.checkRoom(row.freeNow);
      ASSERT_EQ(bounds.verdict(), row.verdict) << "piece " << piece;
      ASSERT_EQ(bounds.members(), row.members) << "piece " << piece;
    }
  }
}

TEST(ListingBounds, TheFirstVerdictStaysAndALastLineWithoutItsEndCounts) {
  ListingBounds bounds;
  // A device entry without its newline: feed cannot judge it yet and says Go, and only finish
  // takes it as a line.
  const QByteArray last = "crw-r--r-- 0/0 1,1 2026-12-17 12:35:36 dev";
  EXPECT_EQ(bounds.feed(last.constData(), last.size()), Verdict::Go);
  EXPECT_EQ(bounds.finish(), Verdict::Refused);
  const QString why = bounds.why();
  // On a new counter this listing would give Bound, and so could a free space of 0. Here neither
  // may replace the earlier refusal or its reason.
  const QByteArray more = members(unpack::kMaxUnpackedEntries + 1, 0);
  EXPECT_EQ(bounds.feed(more.constData(), more.size()), Verdict::Refused);
  EXPECT_EQ(bounds.checkRoom(0), Verdict::Refused);
  EXPECT_EQ(bounds.why(), why);
}

} // namespace
