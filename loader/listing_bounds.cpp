/*
 * Judges tar's listing while it streams in: feed() cuts the pieces into lines, take() checks one
 * line and adds it to the sums, and stop() fixes the first verdict other than Go, after which
 * further bytes are ignored. finish() has to follow the last feed(), or a last line without its
 * newline goes unjudged. checkRoom() weighs the blocks summed so far against the free space.
 */
#include "loader/listing_bounds.h"

#include "loader/tar_listing.h"

#include <cstring>

namespace unpack {

namespace {

QString mib(qint64 bytes) { return QString::number(bytes >> 20); }

} // namespace

QString tooLittleRoom() {
  return QStringLiteral("Zu wenig Platz im Cache: weniger als %1 MiB frei")
      .arg(mib(kMinFreeCacheBytes));
}

ListingBounds::ListingBounds(qint64 freeAtStart, qint64 block)
    : freeAtStart_(freeAtStart), block_(block > 0 ? block : 4096) {}

void ListingBounds::stop(Verdict verdict, const QString &why) {
  if (verdict_ != Verdict::Go)
    return;
  verdict_ = verdict;
  why_ = why;
}

ListingBounds::Verdict ListingBounds::feed(const char *data, qint64 size) {
  for (const char *p = data, *end = data + qMax<qint64>(size, 0);
       p < end && verdict_ == Verdict::Go;) {
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
    const char *stop = nl ? nl : end;
    // A line may come in several pieces. Past the limit nothing is appended and the flag holds
    // until the newline, so line_ stays bounded and the tail is not judged as a line of its own.
    if (line_.size() + (stop - p) > kMaxListingLine)
      lineTooLong_ = true;
    else
      line_.append(p, int(stop - p));
    if (!nl)
      break;
    p = nl + 1;
    take(line_, lineTooLong_);
    line_.clear();
    lineTooLong_ = false;
  }
  return verdict_;
}

ListingBounds::Verdict ListingBounds::finish() {
  if (verdict_ == Verdict::Go && (!line_.isEmpty() || lineTooLong_))
    take(line_, lineTooLong_);
  line_.clear();
  lineTooLong_ = false;
  return verdict_;
}

void ListingBounds::take(const QByteArray &line, bool tooLong) {
  if (line.isEmpty() && !tooLong)
    return;
  ++entries_;
  qint64 size = 0;
  QString why;
  if (tooLong)
    why = QStringLiteral("Unerlaubter Eintrag im Archiv: Zeile zu lang");
  else if (checkListingLine(line, &size, &why) == ListingEntry::Member)
    ++members_;
  // The first refused member ends the unpack: nothing behind it is made.
  if (!why.isEmpty())
    return stop(Verdict::Refused, why);
  if (entries_ > kMaxUnpackedEntries)
    return stop(Verdict::Bound,
                QStringLiteral("Archiv hat mehr als %1 Eintraege").arg(kMaxUnpackedEntries));
  // Comparing with what is left, not with a sum, keeps a huge size from overflowing.
  if (size > kMaxUnpackedBytes - listedBytes_)
    return stop(Verdict::Bound,
                QStringLiteral("Archiv entpackt mehr als %1 MiB").arg(mib(kMaxUnpackedBytes)));
  listedBytes_ += size;
  // Whole blocks: with 4096, 1 byte takes 4096, 4097 bytes take 8192, an empty member none.
  predictedUse_ += (size + block_ - 1) / block_ * block_;
}

ListingBounds::Verdict ListingBounds::checkRoom(qint64 freeNow) {
  if (verdict_ != Verdict::Go || freeAtStart_ < 0)
    return verdict_;
  // The prediction counts data not yet written: 200 MiB at the start less 80 MiB listed leaves
  // 120, below 128, and stops.
  if (freeAtStart_ - predictedUse_ < kMinFreeCacheBytes ||
      (freeNow >= 0 && freeNow < kMinFreeCacheBytes))
    stop(Verdict::Bound, tooLittleRoom());
  return verdict_;
}

} // namespace unpack
