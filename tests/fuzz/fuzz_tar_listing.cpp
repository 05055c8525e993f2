// tar's verbose listing as the unpack reads it: each input line is one line
// of tar's output, judged on its own, and the whole input is fed to the
// unpack's bounds in pieces whose sizes the input's first byte chooses.
#include "loader/listing_bounds.h"
#include "loader/tar_listing.h"

#include <QByteArray>
#include <QList>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QByteArray input = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
  for (const QByteArray &line : input.split('\n')) {
    qint64 bytes = -1;
    QString why;
    const unpack::ListingEntry entry = unpack::checkListingLine(line, &bytes, &why);
    if (bytes < 0)
      __builtin_trap();
    if ((entry == unpack::ListingEntry::Refused) == why.isEmpty())
      __builtin_trap(); // a refusal always says why, an accepted line never does
    if (entry == unpack::ListingEntry::MadeDirectory && bytes != 0)
      __builtin_trap();
    if (entry != unpack::ListingEntry::Member)
      continue;
    // Only the types the viewer is made of, and never a raw control byte:
    // tar escapes them all.
    if (line.isEmpty() || !QByteArray("-dlh").contains(line.at(0)))
      __builtin_trap();
    for (const char c : line)
      if (uchar(c) < 0x20 || c == 0x7f)
        __builtin_trap();
  }
  // Fed in pieces or whole, the bounds reach the same verdict; once it is not
  // Go it stays, and always says why.
  const int piece = size ? 1 + data[0] % 64 : 1;
  unpack::ListingBounds whole(int64_t(1) << 40, 4096), pieces(int64_t(1) << 40, 4096);
  whole.feed(input.constData(), input.size());
  whole.finish();
  unpack::ListingBounds::Verdict last = unpack::ListingBounds::Verdict::Go;
  for (int at = 0; at < input.size(); at += piece) {
    const unpack::ListingBounds::Verdict v =
        pieces.feed(input.constData() + at, qMin(piece, int(input.size()) - at));
    if (last != unpack::ListingBounds::Verdict::Go && v != last)
      __builtin_trap();
    last = v;
  }
  pieces.finish();
  if (whole.verdict() != pieces.verdict() || whole.members() != pieces.members() ||
      whole.why() != pieces.why())
    __builtin_trap();
  if ((whole.verdict() == unpack::ListingBounds::Verdict::Go) != whole.why().isEmpty())
    __builtin_trap();
  return 0;
}
