#pragma once

#include <QByteArray>
#include <QString>

// The unpack's bounds, judged on tar's verbose listing as it comes: each
// line names a member before its data is written, so a bound stops the
// unpack before it is passed.
namespace unpack {

// A viewer bundle is some hundreds of MB in some thousands of files; an
// archive that unpacks to more, or leaves less than kMinFreeCacheBytes free
// on the cache's file system, is stopped there.
constexpr qint64 kMaxUnpackedBytes = qint64(4) << 30;
constexpr int kMaxUnpackedEntries = 50000;
constexpr qint64 kMinFreeCacheBytes = qint64(128) << 20;
// Longest listing line taken: a path tar can create, with every byte escaped.
constexpr int kMaxListingLine = 64 << 10;

// Counts what the listing told against the bounds; no I/O of its own. The
// first verdict other than Go is final.
class ListingBounds {
public:
  enum class Verdict {
    Go,      // nothing passed a bound so far
    Refused, // a member that may not be unpacked (see checkListingLine)
    Bound,   // too many entries, too many bytes, too little room
  };

  // `freeAtStart`: free bytes of the cache's file system when tar starts,
  // -1 when unknown (room is then judged by nothing). `block`: its block
  // size, by which each member's use is rounded up.
  explicit ListingBounds(qint64 freeAtStart = -1, qint64 block = 4096);

  // Listing bytes in any pieces; every line that ends in them is judged.
  Verdict feed(const char *data, qint64 size);
  // The end of the listing: a last line without its line end counts too.
  Verdict finish();
  // What the listed members will take against what was free at the start,
  // and what is free now (-1 unknown: other writers, directories).
  Verdict checkRoom(qint64 freeNow);

  Verdict verdict() const { return verdict_; }
  // Why the verdict is not Go.
  const QString &why() const { return why_; }
  // The archive's own members; directories tar made itself are no member.
  int members() const { return members_; }

private:
  void take(const QByteArray &line, bool tooLong);
  void stop(Verdict verdict, const QString &why);

  qint64 freeAtStart_;
  qint64 block_;
  Verdict verdict_ = Verdict::Go;
  QString why_;
  QByteArray line_;
  bool lineTooLong_ = false;
  int entries_ = 0; // every entry tar made, directories it made itself too
  int members_ = 0;
  qint64 listedBytes_ = 0;
  qint64 predictedUse_ = 0; // blocks the listed members take
};

// The text of the room bound.
QString tooLittleRoom();

} // namespace unpack
