// tar's verbose listing as the unpack reads it: each input line is one line
// of tar's output, judged on its own.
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
  return 0;
}
