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

bool PacketStage::fill(int need, int64_t fileBytesLeft) {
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
  const int64_t ahead = qMin<int64_t>(qMin<int64_t>(kStageBytes - have_, socket_->bytesAvailable()),
                                      fileBytesLeft - unread);
  const int want = int(qMax<int64_t>(need - unread, ahead));
  iovec part = {stage_.get() + have_, size_t(want)};
  if (socket_->recvScatterWithTimeout(&part, 1, timeoutMs_, stop_) != NativeSocket::Received)
    return false;
  have_ += want;
  return true;
}

int PacketStage::next(const char **payload, int64_t fileBytesLeft) {
  if (!fill(2, fileBytesLeft))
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
  if (!fill(2 + padded, fileBytesLeft))
    return kReceiveFailed;
  *payload = stage_.get() + pos_ + 2;
  pos_ += 2 + padded;
  return length;
}

} // namespace fssrv
