// The rights server reply as it comes off the socket: the first byte picks
// where the bytes are split into two reads, the rest is the reply frame.
#include "config/permissions.h"
#include "net/rights_client.h"

#include <QByteArray>
#include <QList>
#include <cstddef>
#include <cstdint>

namespace {
void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool init = (qInstallMessageHandler(quiet), true);
  (void)init;
  if (size < 1)
    return 0;
  const char *frame = reinterpret_cast<const char *>(data + 1);
  const int length = int(size - 1);
  const int split = length ? data[0] % (length + 1) : 0;

  RightsReplyReader reader;
  const int first = reader.feed(frame, split);
  if (first > split)
    __builtin_trap();
  if (first == split)
    reader.feed(frame + split, length - split);
  if (reader.state() == RightsReplyReader::TooLong && reader.body().capacity() != 0)
    __builtin_trap(); // nothing may be allocated for a refused length
  if (reader.state() != RightsReplyReader::Complete)
    return 0;
  if (quint32(reader.body().size()) != reader.length())
    __builtin_trap();

  const QByteArray text = uncompress_rights_body(reader.body());
  if (text.size() > 2) {
    setAllPermissions(false);
    parsePermissionLines(rights_reply_lines(text));
  }
  return 0;
}
