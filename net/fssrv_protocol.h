#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>

// Request codes of the file server.
enum class FssrvCommand : uint16_t {
  EndPut = 301,
  DataBlock = 305,
  PutFile = 307,
  CheckName = 315,
  GetFile = 403,
  FileSize = 409,
  AppendFile = 413,
  PutDicom = 509,
  QueryInt = 511,
  CgiText = 516,
  ListNames = 518,
  ListEntries = 519,
  AppendFileAlt = 520,
  Ping = 666,
};

// One row of an entry list; the not-found value has a null name and -1, -1.
struct FssrvEntry {
  QString name;
  int32_t number1 = -1;
  int32_t number2 = -1;
  bool operator==(const FssrvEntry &o) const {
    return name == o.name && number1 == o.number1 && number2 == o.number2;
  }
};

// Wire format of the file server: little-endian integers, packets of a 16-bit
// length, the payload and a zero pad byte for odd lengths.
namespace fssrv {

constexpr int kGreetingSize = 20;
constexpr int kMaxSendPayload = 29998;  // length field + payload + pad <= 30000
constexpr int kMaxPaddedPacket = 30000; // largest received payload incl. pad
constexpr int kReceiveBufferSize = 30010;
constexpr int kMaxRequestPayload = 1000;
constexpr int kPutBlockSize = 8190;
constexpr int64_t kMaxFileSize = 2000000000;
constexpr int kMaxWholePath = 100; // FileSize with a whole path
constexpr int kMaxSplitPath = 199;
extern const char kCgiMarker[]; // "Content-type: text/html\n\n"

// The 2-byte hello the client sends first (01 00).
QByteArray hello();

// Length field, payload and pad as one buffer; empty for a payload above the limit.
QByteArray framePacket(const char *payload, int length);

// Bytes to read after a received length field (payload and pad), or -1 for a
// broken length (negative, or padded above 30000).
int paddedLength(uint8_t lo, uint8_t hi);
// The payload length of that field (without the pad).
int payloadLength(uint8_t lo, uint8_t hi);

// Request payload: command, first text and NUL, second text and NUL. Empty when
// the payload would exceed 1000 bytes. Null texts count as empty.
QByteArray requestPayload(FssrvCommand command, const char *first, const char *second);

// DataBlock payload for 1..8190 bytes; empty otherwise.
QByteArray dataBlockPayload(const char *data, int length);

// Little-endian readers over a buffer the caller has bounds-checked.
uint16_t readU16(const char *p);
uint32_t readU32(const char *p);
int32_t readI32(const char *p);
void putU16(char *p, uint16_t v);
void putU32(char *p, uint32_t v);

// GetFile first reply.
struct FirstReply {
  enum Kind { Broken, ErrorText, BadStatus, Ok } kind = Broken;
  uint8_t status0 = 0, status1 = 0;
  uint32_t total = 0;
  QByteArray errorText; // from offset 3 to the end, for ErrorText
};
FirstReply parseFirstReply(const char *payload, int length);

// Collects a GetFile stream into memory. The buffer grows as data arrives
// (never to an announced total up front), bounded by kMaxFileSize.
class GetAssembler {
public:
  enum Result { Fail = -1, More = 0, Done = 1 };
  ~GetAssembler();
  // Takes the first reply (already checked Ok). Fail for a total of 0 or above
  // the largest file size.
  Result start(uint32_t total, const char *firstTwo);
  // One data packet payload: status 0,0 and at least the two status bytes; a
  // packet beyond the announced total fails.
  Result data(const char *payload, int length);
  // Where the next file bytes go, with room for at least one packet's (or
  // for all that is left; *bytes gets the room); null when memory runs out.
  // placed() counts the bytes that landed there.
  char *room(int64_t *bytes);
  Result placed(int64_t n);
  int64_t received() const { return received_; }
  int64_t total() const { return total_; }
  // Hands the buffer over (NUL after the data, release with free); null unless Done.
  char *take();

private:
  bool reserve(int64_t needed);
  char *buf_ = nullptr;
  int64_t cap_ = 0;
  int64_t received_ = 0;
  int64_t total_ = 0;
};

// Checks a data packet: status 0,0, at least 2 bytes, not past the total.
// Returns the file bytes it carries, or -1.
int dataPacketBytes(const char *payload, int length, int64_t received, int64_t total);

// FileSize reply: the size, -2 for the server's -1, -1 for a broken reply.
int parseFileSize(const char *payload, int length);

// Put reply: status 0,0 and, unless dicom, the name echoed with its NUL.
bool checkPutReply(const char *payload, int length, const char *name, bool dicom);
// Acknowledgement or EndPut reply: exactly 0,0.
bool checkAck(const char *payload, int length);
// CheckName reply: the name from offset 2, NUL-terminated within the reply.
bool checkNameEcho(const char *payload, int length, const char *name);

// ListNames reply (type 1): appends names; 0 when they end exactly at the end
// of the reply and their number matches the count field, else -1.
int parseListNames(const char *payload, int length, QStringList &list);
// ListEntries reply (type 3), the same with entry rows.
int parseListEntries(const char *payload, int length, QList<FssrvEntry> &list);

// Removes every "Content-type: text/html\n\n".
QByteArray stripCgiMarker(const char *payload, int length);

// Splits a path (cut to 199 characters) at its last '/'; false without one.
bool splitPath(const char *path, QByteArray &dir, QByteArray &name);

} // namespace fssrv
