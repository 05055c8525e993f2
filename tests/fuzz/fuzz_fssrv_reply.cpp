// Feeds a byte stream, cut into packets as the client cuts it, to the
// file-server reply readers: the get assembly and every reply parser.
#include "net/fssrv_protocol.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *p = reinterpret_cast<const char *>(data);
  const char *end = p + size;
  fssrv::GetAssembler get;
  bool started = false, failed = false;
  while (end - p >= 2) {
    const int padded = fssrv::paddedLength(uint8_t(p[0]), uint8_t(p[1]));
    const int length = fssrv::payloadLength(uint8_t(p[0]), uint8_t(p[1]));
    p += 2;
    if (padded < 0 || end - p < padded)
      break;
    // Each payload in a buffer of its own size, so reads past it are caught.
    char *payload = static_cast<char *>(malloc(size_t(padded ? padded : 1)));
    memcpy(payload, p, size_t(padded));
    p += padded;

    if (!started) {
      const fssrv::FirstReply r = fssrv::parseFirstReply(payload, length);
      started = true;
      failed = r.kind != fssrv::FirstReply::Ok ||
               get.start(r.total, payload + 6) == fssrv::GetAssembler::Fail;
    } else if (!failed && length > 0) {
      failed = get.data(payload, length) != fssrv::GetAssembler::More;
    }
    QStringList names;
    fssrv::parseListNames(payload, length, names);
    QList<FssrvEntry> entries;
    fssrv::parseListEntries(payload, length, entries);
    fssrv::parseFileSize(payload, length);
    fssrv::checkPutReply(payload, length, "name", false);
    fssrv::checkNameEcho(payload, length, "name");
    fssrv::checkAck(payload, length);
    fssrv::stripCgiMarker(payload, length);
    free(payload);
  }
  free(get.take());
  return 0;
}
