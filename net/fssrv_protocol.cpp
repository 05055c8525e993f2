/*
 * Builds the file server's requests and checks its replies, working on memory buffers without
 * touching a socket. A payload comes from requestPayload or dataBlockPayload and gets its length
 * field and pad from framePacket; an empty QByteArray means the arguments were refused. The reply
 * parsers test the length before they read. GetAssembler gathers a download: start() resets it and
 * must come first, then either data() copies packets in or room() and placed() let the caller
 * write in place, and take() gives the finished buffer away.
 */
#include "net/fssrv_protocol.h"

#include "platform/prefault.h"

#include <cstdlib>
#include <cstring>

namespace fssrv {

const char kCgiMarker[] = "Content-type: text/html\n\n";

uint16_t readU16(const char *p) {
  // Plain char may be signed; unsigned char keeps bytes from 0x80 up from sign-extending over the
  // others. Bytes 34 92 give 0x9234.
  const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
  return uint16_t(u[0] | (u[1] << 8));
}
uint32_t readU32(const char *p) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
  return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
}
int32_t readI32(const char *p) { return int32_t(readU32(p)); }
void putU16(char *p, uint16_t v) {
  p[0] = char(v & 0xff);
  p[1] = char(v >> 8);
}
void putU32(char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = char((v >> (8 * i)) & 0xff);
}

QByteArray hello() { return QByteArray("\x01\x00", 2); }

QByteArray framePacket(const char *payload, int length) {
  if (length < 0 || length > kMaxSendPayload || (length > 0 && !payload))
    return QByteArray();
  // The pad is not counted in the length field: 3 bytes of payload make 6 on the wire, with a
  // field of 03 00. Length 0 still yields the two-byte field, so it differs from the empty error
  // result.
  const int padded = length + (length & 1);
  QByteArray out(2 + padded, '\0');
  putU16(out.data(), uint16_t(length));
  if (length)
    memcpy(out.data() + 2, payload, size_t(length));
  return out;
}

// The field is read as signed 16-bit: ff ff gives -1, which paddedLength rejects.
int payloadLength(uint8_t lo, uint8_t hi) { return int(int16_t(uint16_t(lo | (hi << 8)))); }

int paddedLength(uint8_t lo, uint8_t hi) {
  const int l = payloadLength(lo, hi);
  if (l < 0)
    return -1;
  const int padded = l + (l & 1);
  // The limit applies after rounding up: 29999 becomes 30000 and passes, 30001 becomes 30002 and
  // fails.
  return padded > kMaxPaddedPacket ? -1 : padded;
}

QByteArray requestPayload(FssrvCommand command, const char *first, const char *second) {
  const size_t a = first ? strlen(first) : 0;
  const size_t b = second ? strlen(second) : 0;
  if (a + b + 4 > size_t(kMaxRequestPayload))
    return QByteArray();
  // The zero fill supplies both NULs. For "ab" and "c" the 7 bytes are the command at 0, "ab" at
  // 2, a NUL at 4, "c" at 5 and a NUL at 6.
  QByteArray out(int(a + b + 4), '\0');
  putU16(out.data(), uint16_t(command));
  if (a)
    memcpy(out.data() + 2, first, a);
  if (b)
    memcpy(out.data() + 3 + a, second, b);
  return out;
}

QByteArray dataBlockPayload(const char *data, int length) {
  if (length < 1 || length > kPutBlockSize || !data)
    return QByteArray();
  // The bytes at offsets 4 and 5 stay zero; the data starts at 6.
  QByteArray out(6 + length, '\0');
  putU16(out.data(), uint16_t(FssrvCommand::DataBlock));
  putU16(out.data() + 2, uint16_t(length));
  memcpy(out.data() + 6, data, size_t(length));
  return out;
}

FirstReply parseFirstReply(const char *payload, int length) {
  FirstReply r;
  if (length < 0 || (length > 0 && !payload))
    return r;
  // The length alone tells the two reply forms apart. With 3 bytes or fewer the kind is still
  // ErrorText, but errorText stays empty.
  if (length != 8) {
    r.kind = FirstReply::ErrorText;
    if (length > 3)
      r.errorText = QByteArray(payload + 3, length - 3);
    return r;
  }
  r.status0 = uint8_t(payload[0]);
  r.status1 = uint8_t(payload[1]);
  r.total = readU32(payload + 2);
  r.kind = (r.status0 || r.status1) ? FirstReply::BadStatus : FirstReply::Ok;
  return r;
}

int dataPacketBytes(const char *payload, int length, int64_t received, int64_t total) {
  // Shorter than its status bytes: broken, never a negative copy.
  if (length < 2 || !payload)
    return -1;
  if (payload[0] || payload[1])
    return -1;
  // A packet of just the status pair carries 0 file bytes and is valid.
  const int n = length - 2;
  if (received + n > total)
    return -1;
  return n;
}

GetAssembler::~GetAssembler() { free(buf_); }

namespace {
// Below this a growth step is cheap enough to fault page by page.
constexpr int64_t kPrefaultBytes = 1024 * 1024;
} // namespace

bool GetAssembler::reserve(int64_t needed) {
  if (needed <= cap_)
    return true;
  // Grow geometrically, never past the announced total (+ room for the NUL):
  // the total is a claim of the peer, not a reason to allocate.
  int64_t cap = qMax<int64_t>(cap_ * 2, 64 * 1024);
  cap = qMin(cap, total_ + 1);
  // The request wins over both limits above. With total_ at 100000 the capacity goes from 65536 to
  // 100001 instead of doubling to 131072.
  cap = qMax(cap, needed);
  char *p = static_cast<char *>(realloc(buf_, size_t(cap)));
  // A failed realloc leaves the old block intact, and buf_ still owns it.
  if (!p)
    return false;
  // The new room is filled by the packets that follow; faulting it in one
  // call is far cheaper than a trap per page as each packet lands.
  if (cap - cap_ >= kPrefaultBytes)
    platform::prefault(p + cap_, size_t(cap - cap_));
  buf_ = p;
  // Changed only now, because the prefault range above starts at the old capacity.
  cap_ = cap;
  return true;
}

GetAssembler::Result GetAssembler::start(uint32_t total, const char *firstTwo) {
  free(buf_);
  buf_ = nullptr;
  cap_ = received_ = 0;
  total_ = total;
  if (total == 0 || int64_t(total) > kMaxFileSize)
    return Fail;
  // A one-byte file comes whole in the first reply; its second byte is padding.
  const int n = total < 2 ? int(total) : 2;
  if (!reserve(qMin<int64_t>(total_ + 1, 64 * 1024)))
    return Fail;
  memcpy(buf_, firstTwo, size_t(n));
  received_ = n;
  return received_ == total_ ? Done : More;
}

GetAssembler::Result GetAssembler::data(const char *payload, int length) {
  const int n = dataPacketBytes(payload, length, received_, total_);
  if (n < 0)
    return Fail;
  // The packet that completes the file reserves one byte more, for the NUL that take() writes.
  if (!reserve(received_ + n + (received_ + n == total_ ? 1 : 0)))
    return Fail;
  memcpy(buf_ + received_, payload + 2, size_t(n));
  received_ += n;
  return received_ == total_ ? Done : More;
}

char *GetAssembler::room(int64_t *bytes) {
  // Limiting the room to what is still owed keeps the spare NUL byte out of *bytes.
  const int64_t left = total_ - received_;
  if (left <= 0 || !reserve(received_ + qMin<int64_t>(left, kMaxPaddedPacket)))
    return nullptr;
  *bytes = qMin(cap_ - received_, left);
  return buf_ + received_;
}

GetAssembler::Result GetAssembler::placed(int64_t n) {
  // total_ bounds the file and cap_ the memory really allocated; a count past either one fails
  // before received_ moves.
  if (n < 0 || n > total_ - received_ || n > cap_ - received_)
    return Fail;
  received_ += n;
  return received_ == total_ ? Done : More;
}

char *GetAssembler::take() {
  if (!buf_ || received_ != total_ || total_ == 0)
    return nullptr;
  // After room() and placed() the buffer may hold exactly total_ bytes, so the NUL can still need
  // a growth step. If that fails, the data stays owned here.
  if (!reserve(total_ + 1))
    return nullptr;
  buf_[received_] = 0;
  char *p = buf_;
  // Dropping the pointer passes ownership to the caller; otherwise the destructor would free the
  // same block.
  buf_ = nullptr;
  cap_ = 0;
  return p;
}

int parseFileSize(const char *payload, int length) {
  if (length < 14 || !payload)
    return -1;
  const int32_t v = readI32(payload + 10);
  return v == -1 ? -2 : v;
}

bool checkAck(const char *payload, int length) {
  return length == 2 && payload && payload[0] == 0 && payload[1] == 0;
}

bool checkPutReply(const char *payload, int length, const char *name, bool dicom) {
  if (length < 2 || !payload || payload[0] || payload[1])
    return false;
  if (dicom)
    return true;
  const size_t n = name ? strlen(name) : 0;
  // Status pair, name and NUL: "a.txt" needs exactly 8 bytes.
  if (size_t(length) != n + 3)
    return false;
  return memcmp(payload + 2, name ? name : "", n) == 0 && payload[2 + n] == 0;
}

bool checkNameEcho(const char *payload, int length, const char *name) {
  if (!payload || !name || length < 3)
    return false;
  const char *p = payload + 2;
  const void *nul = memchr(p, 0, size_t(length - 2));
  if (!nul)
    return false; // the echo must end inside the reply
  return strcmp(p, name) == 0;
}

namespace {
// Header of a list reply: count and type. Returns the count, or -1.
int64_t listHeader(const char *payload, int length, uint16_t type) {
  if (length < 6 || !payload || readU16(payload + 4) != type)
    return -1;
  // Widened to 64 bits, so a count of 0xffffffff cannot be mistaken for -1.
  return readU32(payload);
}

// The NUL-terminated name at p, within end; null when it runs past the end.
const char *nameEnd(const char *p, const char *end) {
  return static_cast<const char *>(memchr(p, 0, size_t(end - p)));
}
} // namespace

int parseListNames(const char *payload, int length, QStringList &list) {
  const int64_t count = listHeader(payload, length, 1);
  if (count < 0)
    return -1;
  const char *p = payload + 6;
  const char *end = payload + length;
  while (p < end) {
    const char *z = nameEnd(p, end);
    if (!z)
      return -1;
    list << QString::fromUtf8(p, int(z - p));
    p = z + 1;
  }
  // The whole list is counted, so the caller must pass an empty one. Names appended before a
  // failure remain in it.
  return int64_t(list.size()) == count ? 0 : -1;
}

int parseListEntries(const char *payload, int length, QList<FssrvEntry> &list) {
  const int64_t count = listHeader(payload, length, 3);
  if (count < 0)
    return -1;
  const char *p = payload + 6;
  const char *end = payload + length;
  while (p < end) {
    const char *z = nameEnd(p, end);
    // After the NUL a row has two 4-byte numbers, at z + 1 and z + 6, each followed by a byte that
    // is skipped. The next name therefore starts at z + 11.
    if (!z || end - (z + 1) < 10)
      return -1;
    FssrvEntry e;
    e.name = QString::fromUtf8(p, int(z - p));
    e.number1 = readI32(z + 1);
    e.number2 = readI32(z + 6);
    list << e;
    p = z + 11;
  }
  return int64_t(list.size()) == count ? 0 : -1;
}

QByteArray stripCgiMarker(const char *payload, int length) {
  QByteArray out(payload ? payload : "", payload ? qMax(0, length) : 0);
  out.replace(kCgiMarker, "");
  return out;
}

bool splitPath(const char *path, QByteArray &dir, QByteArray &name) {
  if (!path)
    return false;
  QByteArray p(path);
  // Cutting comes before the search, so a slash past the limit is not seen and an earlier one
  // splits the path.
  p.truncate(kMaxSplitPath);
  const int slash = p.lastIndexOf('/');
  if (slash < 0)
    return false;
  dir = p.left(slash);
  name = p.mid(slash + 1);
  return true;
}

} // namespace fssrv
