#include "net/fssrv_stage.h"

#include "net/fssrv_protocol.h"
#include "net/native_socket.h"

#include <QtGlobal>
#include <cstring>
#include <sys/uio.h>

namespace fssrv {

PacketStage::PacketStage(NativeSocket *socket, int timeoutMs, const std::atomic<bool> *stop)
    : socket_(socket), timeoutMs_(timeoutMs), stop_(stop), stage_(new char[kStageBytes]) {}

PacketStage::~PacketStage() = default;

bool PacketStage::fill(int need, int64_t fileBytesLeft, bool readAhead) {
  const int unread = have_ - pos_;
  if (unread >= need)
    return true;
  if (kStageBytes - pos_ < kStageBytes / 2) {
    std::memmove(stage_.get(), stage_.get() + pos_, size_t(unread));
    have_ = unread;
    pos_ = 0;
  }
  // Every byte still to come that is a file byte lies beyond the unread
  // ones, and the stream holds at least those: reading ahead up to them
  // never reaches past the transfer. Only bytes already waiting are taken
  // ahead, so no receive waits for more than the packet it needs.
  const int64_t ahead =
      !readAhead ? 0
                 : qMin<int64_t>(qMin<int64_t>(kStageBytes - have_, socket_->bytesAvailable()),
                                 fileBytesLeft - unread);
  const int want = int(qMax<int64_t>(need - unread, ahead));
  iovec part = {stage_.get() + have_, size_t(want)};
  if (socket_->recvScatterWithTimeout(&part, 1, timeoutMs_, stop_) != NativeSocket::Received)
    return false;
  have_ += want;
  return true;
}

int PacketStage::next(const char **payload, int64_t fileBytesLeft) {
  return take(payload, fileBytesLeft, true);
}

int PacketStage::take(const char **payload, int64_t fileBytesLeft, bool readAhead) {
  if (!fill(2, fileBytesLeft, readAhead))
    return kReceiveFailed;
  const uint8_t lo = uint8_t(stage_[pos_]), hi = uint8_t(stage_[pos_ + 1]);
  const int length = payloadLength(lo, hi);
  if (length == 0) {
    pos_ += 2;
    return 0;
  }
  const int padded = paddedLength(lo, hi);
  if (padded < 0 || length < 2 || length - 2 > fileBytesLeft)
    return kBrokenPacket;
  if (!fill(2 + padded, fileBytesLeft, readAhead))
    return kReceiveFailed;
  *payload = stage_.get() + pos_ + 2;
  pos_ += 2 + padded;
  return length;
}

int64_t PacketStage::nextThroughStage(char *dest, int64_t room, int64_t fileBytesLeft) {
  const char *payload = nullptr;
  // Packets that can land in place are not read ahead into the stage: it
  // empties at the end of this one.
  const int l = take(&payload, fileBytesLeft, !lengthFitsInPlace());
  if (l == 0)
    return kEmptyPacket;
  if (l < 0)
    return l;
  if (payload[0] || payload[1] || l - 2 > room)
    return kBrokenPacket;
  std::memcpy(dest, payload + 2, size_t(l - 2));
  lastLength_ = l;
  return l - 2;
}

int64_t PacketStage::nextInto(char *dest, int64_t room, int64_t fileBytesLeft) {
  const int length = lastLength_;
  const int64_t fileBytes = length - 2, wire = length + 2;
  // In place only at a packet boundary with nothing staged, and for packets
  // without a pad byte.
  if (pos_ < have_ || !lengthFitsInPlace() || fileBytes > room || fileBytes > fileBytesLeft)
    return nextThroughStage(dest, room, fileBytesLeft);
  // Only packets that are waiting whole: a receive never waits for bytes a
  // broken peer may not send. The transfer still owes at least its file
  // bytes and one length and status: no more is read, so nothing beyond it.
  // The stage takes them back if one is not what was assumed.
  int64_t count = qMin<int64_t>(socket_->bytesAvailable(), fileBytesLeft + 4) / wire;
  count = qMin<int64_t>(qMin<int64_t>(count, room / fileBytes),
                        qMin<int64_t>(kMaxInPlace, kStageBytes / wire));
  if (count < 1)
    return nextThroughStage(dest, room, fileBytesLeft);
  iovec parts[2 * kMaxInPlace];
  for (int64_t i = 0; i < count; ++i) {
    parts[2 * i] = {heads_ + 4 * i, 4};
    parts[2 * i + 1] = {dest + i * fileBytes, size_t(fileBytes)};
  }
  if (socket_->recvScatterWithTimeout(parts, int(2 * count), timeoutMs_, stop_) !=
      NativeSocket::Received)
    return kReceiveFailed;
  for (int64_t i = 0; i < count; ++i) {
    const char *h = heads_ + 4 * i;
    if (payloadLength(uint8_t(h[0]), uint8_t(h[1])) == length && !h[2] && !h[3])
      continue;
    // From this packet on the bytes are the stream's as it came: into the
    // stage in their order, read on from there.
    int64_t at = 0;
    for (int64_t j = i; j < count; ++j) {
      std::memcpy(stage_.get() + at, heads_ + 4 * j, 4);
      std::memcpy(stage_.get() + at + 4, dest + j * fileBytes, size_t(fileBytes));
      at += wire;
    }
    pos_ = 0;
    have_ = int(at);
    if (i > 0)
      return i * fileBytes;
    return nextThroughStage(dest, room, fileBytesLeft);
  }
  return count * fileBytes;
}

} // namespace fssrv
