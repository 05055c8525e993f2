#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

class NativeSocket;

namespace fssrv {

// The data packets of one get, received through a stage: a receive takes
// what the socket holds beyond the packet being read (never more than the
// transfer still has to send), so one call brings in many packets instead of
// one, and nothing of what follows the transfer on the connection is read.
class PacketStage {
public:
  PacketStage(NativeSocket *socket, int timeoutMs, const std::atomic<bool> *stop);
  ~PacketStage();
  PacketStage(const PacketStage &) = delete;
  PacketStage &operator=(const PacketStage &) = delete;

  // The next packet: *payload points at it (status pair first, valid until
  // the next call) and the result is its length. `fileBytesLeft` is what
  // the transfer still owes after the packets taken before. 0 for an empty
  // packet; kReceiveFailed when receiving failed; kBrokenPacket for a broken
  // packet (a length field beyond the largest packet, a payload without its
  // status pair or with more file bytes than are left), read no further.
  int next(const char **payload, int64_t fileBytesLeft);

  // The next data packets of a get whose file bytes go to `dest`, which has
  // room for at least one packet's (or for all that is left): their file
  // bytes land there and the result is their number. While packets keep
  // the length of the one before and are waiting whole, several are
  // received at once in place, so the kernel's copy is the only one; any
  // other packet is read through the stage. kEmptyPacket for an empty
  // packet, kBrokenPacket also for one without the status pair 0,0.
  int64_t nextInto(char *dest, int64_t room, int64_t fileBytesLeft);

  static constexpr int kReceiveFailed = -1;
  static constexpr int kBrokenPacket = -2;
  static constexpr int kEmptyPacket = -3;

  static constexpr int kStageBytes = 2048 * 1024;

private:
  // At least `need` unread bytes in the stage; false when receiving failed.
  // readAhead: also take the bytes already waiting beyond the packet.
  bool fill(int need, int64_t fileBytesLeft, bool readAhead);
  int take(const char **payload, int64_t fileBytesLeft, bool readAhead);
  // Packets of the last one's length can land in place (no pad byte).
  bool lengthFitsInPlace() const { return lastLength_ >= 4 && !(lastLength_ & 1); }
  int64_t nextThroughStage(char *dest, int64_t room, int64_t fileBytesLeft);

  // At most this many packets in one receive in place. Few large receives
  // matter: at 8 packets a receive a download on loopback ran about a tenth
  // slower than one raw receive of the same bytes.
  static constexpr int kMaxInPlace = 64;

  NativeSocket *socket_;
  int timeoutMs_;
  const std::atomic<bool> *stop_;
  std::unique_ptr<char[]> stage_;
  int have_ = 0;                // bytes in the stage
  int pos_ = 0;                 // first unread byte
  int lastLength_ = 0;          // of the last data packet taken
  char heads_[4 * kMaxInPlace]; // length field and status pair of each packet in place
};

} // namespace fssrv
