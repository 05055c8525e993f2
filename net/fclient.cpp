/*
 * Talks to a file server over one NativeSocket: FClientCore connects, exchanges greetings and
 * moves framed packets, and FClient builds the get, put, list and query operations on that. An
 * operation makes sure of the connection, sends a request and reads the reply packets in order.
 * Replies are matched to requests only by their place in the stream, so an exchange that breaks
 * off midway closes the connection instead of leaving it for the next request. The transfers end
 * in finish(), which keeps a connection only after success and with keepAlive set. The stop and
 * pause flags are looked at between packets.
 */
#include "net/fclient.h"

#include "config/permissions.h"
#include "core/config_record.h"
#include "core/loader_globals.h"
#include "core/log/logging.h"
#include "net/fssrv_stage.h"
#include "net/native_socket.h"

#include <QDataStream>
#include <QElapsedTimer>
#include <QIODevice>
#include <QSaveFile>
#include <QThread>
#include <cstdlib>
#include <cstring>
#include <memory>

// The two timeouts are copied when a client is constructed, so a change reaches only clients made
// later; the port is read at each connect.
int fssrv_connect_timeout = 2000;
int fssrv_receive_timeout = 2000;
int fssrv_port = 5798;

// Repeats the initial values above, so a changed default has to be changed in both places.
void reset_fssrv_settings() {
  fssrv_connect_timeout = 2000;
  fssrv_receive_timeout = 2000;
  fssrv_port = 5798;
  native_socket_attempt_timeout = 10000;
  NativeSocket::setLogFile(QByteArray());
  NativeSocket::setVerbose(0);
}

namespace {
// Makes a null string printable, since passing a null pointer for %s is undefined.
const char *text(const QByteArray &b) { return b.isNull() ? "(null)" : b.constData(); }
const char *text(const char *p) { return p ? p : "(null)"; }

// receive_packet is not told how large its buffer is, so the callers here hand it one of this
// size.
std::unique_ptr<char[]> replyBuffer() {
  return std::unique_ptr<char[]>(new char[fssrv::kReceiveBufferSize]);
}
} // namespace

// ---------------------------------------------------------------------------
// FClientCore

FClientCore::FClientCore()
    : connectTimeout(fssrv_connect_timeout), receiveTimeout(fssrv_receive_timeout) {}

FClientCore::~FClientCore() {
  if (socket) {
    socket->close();
    delete socket;
  }
  free(serverName);
}

bool FClientCore::startConnection() { return true; }

// Null keeps the current server, and one leading colon is dropped, so ":host" and "host" count as
// the same name. Setting the same name again keeps an open connection; another name closes it,
// because ensureConnected() would otherwise send the next request to the old server.
int FClientCore::set_server(const char *name) {
  if (!name)
    return FssrvOk;
  if (*name == ':')
    ++name;
  if (serverName && strcmp(serverName, name) == 0)
    return FssrvOk;
  free(serverName);
  serverName = nullptr;
  if (socket) {
    socket->close();
    delete socket;
    socket = nullptr;
  }
  serverName = strdup(name);
  return FssrvOk;
}

// A null string changes nothing, but an empty one is stored; connect() then falls back to its
// other names.
int FClientCore::set_server(const QString &name) {
  if (name.isNull())
    return FssrvOk;
  return set_server(name.toLocal8Bit().constData());
}

int FClientCore::set_server(const QHostAddress &address) {
  return set_server(address.toString().toLatin1().constData());
}

bool FClientCore::is_connected() { return socket && socket->isConnected(); }

int FClientCore::bytes_available() { return socket ? socket->bytesAvailable() : 0; }

// Deletes the socket as well, so pointers to it are dead afterwards. With nothing connected it
// only returns FssrvFailed, which lets the error paths call it a second time.
int FClientCore::disconnect() {
  if (!socket || !socket->isConnected())
    return FssrvFailed;
  socket->close();
  delete socket;
  socket = nullptr;
  return FssrvOk;
}

// Opens a fresh connection even when one is already open: the old one is closed and its socket
// object used again. startConnection() is asked first, before a socket exists.
int FClientCore::connect(const char *name) {
  if (!startConnection())
    return FssrvFailed;
  if (!socket)
    socket = new NativeSocket;
  else if (socket->isConnected())
    socket->close();
  socket->stopTransferPace(); // what an earlier operation started

  // The first name that is not empty wins: the argument, then second_servername, then servername.
  const char *server = name;
  if (!server || !*server)
    server = second_servername.isEmpty() ? nullptr : second_servername.constData();
  if (!server)
    server = servername.isEmpty() ? nullptr : servername.constData();
  if (!server) {
    qWarning("fssrv connect: servername==NULL, exit\n");
    return FssrvFailed;
  }
  if (socket->connect(server, fssrv_port) != NativeSocket::Connected)
    return FssrvFailed;

  const QByteArray hi = fssrv::hello();
  char greeting[fssrv::kGreetingSize];
  // The greeting has to arrive in full within connectTimeout. Otherwise the socket is closed, so
  // that is_connected() does not report a connection on which the greeting never completed.
  if (socket->send(hi.constData(), hi.size()) != hi.size() ||
      socket->recvWithTimeout(greeting, sizeof greeting, connectTimeout, &stop_flag) !=
          NativeSocket::Received) {
    if (socket->isConnected())
      socket->close();
    return FssrvFailed;
  }
  return FssrvOk;
}

bool FClientCore::ensureConnected() { return is_connected() || connect(serverName) == FssrvOk; }

// Returns the payload's length, not the frame's, so callers compare the result with what they
// passed in. A frame sent only in part counts as a failure.
int FClientCore::send_packet(const char *payload, int length) {
  if (!socket || length < 0 || length > fssrv::kMaxSendPayload)
    return FssrvFailed;
  const QByteArray frame = fssrv::framePacket(payload, length);
  if (frame.isEmpty())
    return FssrvFailed;
  return socket->send(frame.constData(), frame.size()) == frame.size() ? length : FssrvFailed;
}

// Returns the payload length, 0 for an empty packet or FssrvFailed. When the length bytes do not
// arrive, the connection is closed here; when the payload fails, the socket is left open in the
// middle of a packet, and the caller has to disconnect before using it again.
int FClientCore::receive_packet(char *buffer) {
  if (!socket)
    return FssrvFailed;
  if (stop_flag) {
    disconnect();
    return FssrvFailed;
  }
  // Polled once a second, so a stop during a pause takes up to about a second to be noticed.
  while (pause_before_packet) {
    QThread::sleep(1);
    if (stop_flag) {
      disconnect();
      return FssrvFailed;
    }
  }
  char len[2];
  if (socket->recvWithTimeout(len, 2, receiveTimeout, &stop_flag) != NativeSocket::Received) {
    disconnect();
    return FssrvFailed;
  }
  const int length = fssrv::payloadLength(uint8_t(len[0]), uint8_t(len[1]));
  if (length == 0)
    return 0;
  // The payload is padded on the wire. The padding must be read too, or the next packet's length
  // would be taken from it; the buffer therefore needs room for the padded size, while the caller
  // is told only the real length.
  const int padded = fssrv::paddedLength(uint8_t(len[0]), uint8_t(len[1]));
  if (padded < 0)
    return FssrvFailed;
  while (pause_before_payload)
    QThread::sleep(1);
  if (socket->recvWithTimeout(buffer, padded, receiveTimeout, &stop_flag) != NativeSocket::Received)
    return FssrvFailed;
  return length;
}

fssrv::GetAssembler::Result
FClientCore::receive_get_data(fssrv::GetAssembler &data,
                              const std::function<void(int64_t)> &progress) {
  fssrv::GetAssembler::Result r = fssrv::GetAssembler::More;
  if (NativeSocket::verbose() > 0) {
    // The socket log shows every read as receive_packet makes it.
    std::unique_ptr<char[]> buffer(new char[fssrv::kReceiveBufferSize]);
    while (r == fssrv::GetAssembler::More) {
      const int l = receive_packet(buffer.get());
      if (l <= 0)
        return fssrv::GetAssembler::Fail; // an empty packet ends the transfer short
      r = data.data(buffer.get(), l);
      if (r != fssrv::GetAssembler::Fail)
        progress(data.received());
    }
    return r;
  }
  fssrv::PacketStage stage(socket, receiveTimeout, &stop_flag);
  while (r == fssrv::GetAssembler::More) {
    if (!socket)
      return fssrv::GetAssembler::Fail;
    if (stop_flag) {
      disconnect();
      return fssrv::GetAssembler::Fail;
    }
    while (pause_before_packet) {
      QThread::sleep(1);
      if (stop_flag) {
        disconnect();
        return fssrv::GetAssembler::Fail;
      }
    }
    while (pause_before_payload)
      QThread::sleep(1);
    // The stage writes straight into the assembler's own memory, which saves a copy through a
    // reply buffer. It is also told how many bytes of the file are still to come.
    int64_t room = 0;
    char *dest = data.room(&room);
    if (!dest)
      return fssrv::GetAssembler::Fail;
    const int64_t n = stage.nextInto(dest, room, data.total() - data.received());
    if (n < 0)
      return fssrv::GetAssembler::Fail; // an empty packet ends the transfer short
    r = data.placed(n);
    if (r != fssrv::GetAssembler::Fail)
      progress(data.received());
  }
  return r;
}

// An empty payload means the request could not be built, and then nothing has been sent. The
// transfer pace starts before the packet goes out, so it runs from the request on; connect() stops
// one left by an earlier operation.
int FClientCore::send_request(const char *first, const char *second, FssrvCommand command) {
  const QByteArray payload = fssrv::requestPayload(command, first, second);
  if (payload.isEmpty())
    return FssrvFailed;
  if (socket)
    socket->startTransferPace(transferDeadlineMs);
  return send_packet(payload.constData(), payload.size()) == payload.size() ? FssrvOk : FssrvFailed;
}

// ---------------------------------------------------------------------------
// FClient

FClient::FClient() = default;
// Only stores the name; the connection is made by the first operation that needs it.
FClient::FClient(const char *server) { set_server(server); }
FClient::FClient(const QString &server) { set_server(server); }
FClient::~FClient() = default;

// Consulted for new connections only: ensureConnected() goes on using one that is already open.
bool FClient::startConnection() {
  if (Permissions::onlyHttpsAllowed()) {
    qWarning("FClient::startConnection() verboten weil Permissions::onlyHttpsAllowed()\n");
    return false;
  }
  if (cfg::work_offline == 2) {
    qWarning("FClient::startConnection() work_offline aktiv, Abbruch\n");
    return false;
  }
  return true;
}

// These do nothing here. Transfers report running byte counts through progress() and, where the
// size is known beforehand, the total through setTotal(); put_file reads its file until the end
// and gives no total.
void FClient::progress(int) {}
void FClient::setTotal(int) {}

// After a failure the stream may stand in the middle of a reply, so keepAlive counts only when the
// exchange was completed.
void FClient::finish(bool ok) {
  if (!ok || !keepAlive)
    disconnect();
}

// Request and first reply of a get. FssrvOk with a good first reply, else FssrvFailed (the
// connection is then closed).
int FClient::getStart(const char *dir, const char *name, char *buffer, fssrv::FirstReply &reply,
                      bool forFile) {
  if (!ensureConnected())
    return FssrvFailed;
  if (send_request(dir, name, FssrvCommand::GetFile) != FssrvOk) {
    disconnect();
    return FssrvFailed;
  }
  const int l = receive_packet(buffer);
  if (l < 0) {
    disconnect();
    return FssrvFailed;
  }
  // Servers send the first data packet apart from this reply; a delayed
  // acknowledgement would hold it back for tens of milliseconds.
  socket->acknowledgeNow();
  // A good reply has 8 bytes: two status bytes, the file size in four, and the first two bytes of
  // the file itself. That is why the callers take data from offset 6 and start counting at 2.
  reply = fssrv::parseFirstReply(buffer, l);
  if (reply.kind == fssrv::FirstReply::ErrorText) {
    if (!quiet) {
      if (forFile)
        qWarning("get_file fssrv error from %s : %s (size %d)\n", text(servername),
                 log_text(reply.errorText).constData(), l);
      else
        qWarning("FSSRV Error from %s (laenge==%d statt 8): %s\n", text(servername), l,
                 log_text(reply.errorText).constData());
    }
    disconnect();
    return FssrvFailed;
  }
  if (reply.kind != fssrv::FirstReply::Ok) {
    if (!forFile)
      qWarning("FSSRV Fehler Code 0x%.2x 0x%.2x\n", reply.status0, reply.status1);
    disconnect();
    return FssrvFailed;
  }
  return FssrvOk;
}

// The -1 stands for no bound.
char *FClient::get_file_in_memory(const char *dir, const char *name, int *length) {
  return getInMemory(dir, name, length, -1);
}

// A negative bound becomes 0, so that it cannot be mistaken for the -1 that means no bound.
char *FClient::get_file_in_memory(const char *dir, const char *name, int *length, int maxBytes) {
  return getInMemory(dir, name, length, qMax(0, maxBytes));
}

// The result is allocated with malloc and belongs to the caller, who releases it with free(). The
// length means something only when the result is not null: it stays untouched if the request
// fails, and is set to the announced size before the data has arrived.
char *FClient::getInMemory(const char *dir, const char *name, int *length, int maxBytes) {
  progress(0);
  if (!dir || !name)
    return nullptr;
  auto buffer = replyBuffer();
  fssrv::FirstReply first;
  if (getStart(dir, name, buffer.get(), first, false) != FssrvOk)
    return nullptr;
  if (length)
    *length = 0;
  // With maxBytes 100, a file of 100 bytes is fetched whole, while one of 101 or more goes to
  // getPrefix, which returns 101 bytes. A length above maxBytes thus tells the caller that the
  // file was too long.
  if (maxBytes >= 0 && int64_t(first.total) > maxBytes &&
      int64_t(first.total) <= fssrv::kMaxFileSize)
    return getPrefix(first, buffer.get(), length, maxBytes);
  fssrv::GetAssembler data;
  fssrv::GetAssembler::Result r = data.start(first.total, buffer.get() + 6);
  if (r == fssrv::GetAssembler::Fail) {
    disconnect();
    return nullptr;
  }
  if (length)
    *length = int(first.total);
  setTotal(int(first.total));
  if (r == fssrv::GetAssembler::More)
    r = receive_get_data(data, [this](int64_t done) { progress(int(done)); });
  const bool ok = r == fssrv::GetAssembler::Done;
  finish(ok);
  return ok ? data.take() : nullptr;
}

// The first maxBytes + 1 bytes of a file announced longer than that, then the
// connection is closed; the rest never comes in.
char *FClient::getPrefix(const fssrv::FirstReply &first, char *buffer, int *length, int maxBytes) {
  const int64_t total = first.total;
  const int want = maxBytes + 1;
  // One byte more than wanted, for the zero that ends the data.
  char *out = static_cast<char *>(malloc(size_t(want) + 1));
  if (!out) {
    disconnect();
    return nullptr;
  }
  setTotal(int(total));
  // With maxBytes 0 only one byte is wanted, so one of the reply's two data bytes is kept and the
  // loop does not run.
  int have = qMin(2, want);
  memcpy(out, buffer + 6, size_t(have));
  // Counts what the server has sent, while have counts what was kept. With maxBytes 9, a packet of
  // 1000 data bytes adds 8 to have, making 10, but brings received to 1002; dataPacketBytes needs
  // the latter to judge a packet against the total.
  int64_t received = 2;
  while (have < want) {
    const int l = receive_packet(buffer);
    const int n = l > 0 ? fssrv::dataPacketBytes(buffer, l, received, total) : FssrvFailed;
    if (n < 0) {
      disconnect();
      free(out);
      return nullptr;
    }
    const int take = qMin(n, want - have);
    memcpy(out + have, buffer + 2, size_t(take));
    have += take;
    received += n;
    progress(int(received));
  }
  // Closed after success too, whatever keepAlive says: the rest of the file is still on its way
  // and would be read as the next reply.
  disconnect();
  out[have] = 0;
  if (length)
    *length = have;
  return out;
}

char *FClient::get_file_in_memory(const char *path, int *length) {
  QByteArray dir, name;
  if (!fssrv::splitPath(path, dir, name))
    return nullptr;
  return get_file_in_memory(dir.constData(), name.constData(), length);
}

// Puts the earlier value back instead of clearing the flag, so a client that was already quiet
// stays so.
char *FClient::get_file_in_memory_quiet(const char *dir, const char *name, int *length) {
  const bool q = quiet;
  quiet = true;
  char *r = get_file_in_memory(dir, name, length);
  quiet = q;
  return r;
}

int FClient::get_file(const char *dir, const char *name, const char *localPath) {
  if (!dir || !name || !localPath)
    return FssrvFailed;
  // Written beside the target and renamed over it only when complete, so a
  // failed transfer never leaves a partial file.
  QSaveFile out(QString::fromLocal8Bit(localPath));
  if (!out.open(QIODevice::WriteOnly))
    return FssrvFailed;
  if (getInto(dir, name, &out, true) != FssrvOk) {
    out.cancelWriting();
    return FssrvFailed;
  }
  return out.commit() ? FssrvOk : FssrvFailed;
}

// Writes to the device as the data arrives, so after a failure the device may hold the beginning
// of the file. The form with a local path avoids this by way of QSaveFile.
int FClient::get_file(const char *dir, const char *name, QIODevice *to) {
  return getInto(dir, name, to, false);
}

int FClient::getInto(const char *dir, const char *name, QIODevice *to, bool forFile) {
  if (!dir || !name || !to)
    return FssrvFailed;
  auto buffer = replyBuffer();
  fssrv::FirstReply first;
  if (getStart(dir, name, buffer.get(), first, forFile) != FssrvOk)
    return FssrvFailed;
  const int64_t total = first.total;
  // An empty file succeeds with nothing written, and here the connection is closed even with
  // keepAlive set.
  if (total == 0) {
    disconnect();
    return FssrvOk;
  }
  if (total > fssrv::kMaxFileSize) {
    disconnect();
    return FssrvFailed;
  }
  // A file of one byte uses only the first of the two data bytes in the reply; received then
  // equals total and the loop is skipped.
  int64_t received = qMin<int64_t>(2, total);
  if (to->write(buffer.get() + 6, received) != received) {
    disconnect();
    return FssrvFailed;
  }
  setTotal(int(total));
  bool ok = true;
  // The socket log shows every read as receive_packet makes it.
  std::unique_ptr<fssrv::PacketStage> stage;
  if (NativeSocket::verbose() <= 0)
    stage.reset(new fssrv::PacketStage(socket, receiveTimeout, &stop_flag));
  while (ok && received < total) {
    // receive_packet looks at these before each packet; the stage as well.
    while (stage && pause_before_packet && !stop_flag)
      QThread::sleep(1);
    if (stage && stop_flag) {
      ok = false;
      break;
    }
    // The stage is given the address of this pointer and may aim it at memory other than buffer,
    // so the code below reads through payload and the pointer is set anew for each packet.
    const char *payload = buffer.get();
    const int l = stage ? stage->next(&payload, total - received) : receive_packet(buffer.get());
    if (l <= 0) {
      ok = false;
      break;
    }
    // Judges the packet against what is still missing from the file; the data follows a header of
    // two bytes, hence payload + 2 below.
    const int n = fssrv::dataPacketBytes(payload, l, received, total);
    if (n < 0 || to->write(payload + 2, n) != n) {
      ok = false;
      break;
    }
    received += n;
    progress(int(received));
  }
  ok = ok && received == total;
  finish(ok);
  return ok ? FssrvOk : FssrvFailed;
}

int FClient::get_file(const char *path, const char *localPath) {
  QByteArray dir, name;
  if (!fssrv::splitPath(path, dir, name))
    return FssrvFailed;
  return get_file(dir.constData(), name.constData(), localPath);
}

int FClient::get_file_quiet(const char *path, const char *localPath) {
  const bool q = quiet;
  quiet = true;
  const int r = get_file(path, localPath);
  quiet = q;
  return r;
}

// A result other than FssrvFailed counts as a completed exchange, after which keepAlive may keep
// the connection.
int FClient::file_size(const char *dir, const char *name) {
  if (!dir || !name || !ensureConnected())
    return FssrvFailed;
  if (send_request(dir, name, FssrvCommand::FileSize) != FssrvOk) {
    disconnect();
    return FssrvFailed;
  }
  auto buffer = replyBuffer();
  const int l = receive_packet(buffer.get());
  const int size = l < 0 ? FssrvFailed : fssrv::parseFileSize(buffer.get(), l);
  finish(size != FssrvFailed);
  return size;
}

// Sends the whole path as the first part of the request with an empty second one, where
// file_size_split sends directory and name apart. A path that is too long is refused without
// asking the server.
int FClient::file_size(const char *path) {
  if (!path)
    return FssrvFailed;
  if (strlen(path) > size_t(fssrv::kMaxWholePath))
    return FssrvRefused;
  return file_size(path, "");
}

int FClient::file_size_split(const char *path) {
  QByteArray dir, name;
  if (!fssrv::splitPath(path, dir, name))
    return FssrvFailed;
  return file_size(dir.constData(), name.constData());
}

int FClient::query_int(const char *dir, const char *name) {
  int number = FssrvFailed;
  if (!ensureConnected() || send_request(dir, name, FssrvCommand::QueryInt) != FssrvOk)
    return FssrvFailed;
  auto buffer = replyBuffer();
  const int l = receive_packet(buffer.get());
  // A reply of another length was still read whole, so the result is FssrvFailed but the
  // connection can stay open.
  if (l == 4)
    number = fssrv::readI32(buffer.get());
  else if (l < 0)
    disconnect(); // a reply read in part leaves the stream out of step
  return number;
}

int FClient::query_int(const char *path) {
  QByteArray dir, name;
  if (!fssrv::splitPath(path, dir, name))
    return FssrvFailed;
  return query_int(dir.constData(), name.constData());
}

// Reads the whole list as one packet. The connection may be closed before the caller parses it,
// because the reply is already in the caller's buffer.
int FClient::listReply(const char *dir, FssrvCommand command, char *buffer) {
  if (!ensureConnected())
    return FssrvFailed;
  if (send_request(dir, "", command) != FssrvOk) {
    disconnect();
    return FssrvFailed;
  }
  const int l = receive_packet(buffer);
  // A broken packet leaves the stream out of step: never reuse it.
  if (!keepAlive || l < 0)
    disconnect();
  return l;
}

int FClient::list_names(const char *dir, QStringList &list) {
  // Cleared first, so a failed request does not leave the names of an earlier call behind.
  list.clear();
  auto buffer = replyBuffer();
  const int l = listReply(dir, FssrvCommand::ListNames, buffer.get());
  return l < 0 ? FssrvFailed : fssrv::parseListNames(buffer.get(), l, list);
}

int FClient::list_entries(const char *dir, QList<FssrvEntry> &list) {
  list.clear();
  auto buffer = replyBuffer();
  const int l = listReply(dir, FssrvCommand::ListEntries, buffer.get());
  return l < 0 ? FssrvFailed : fssrv::parseListEntries(buffer.get(), l, list);
}

// The server confirms a name by echoing it. FssrvFailed means that there was no name or no
// connection; a request that then breaks off gives FssrvRefused, the same as a wrong echo.
int FClient::check_name(const char *name) {
  if (!name || !ensureConnected())
    return FssrvFailed;
  auto buffer = replyBuffer();
  int l = -1;
  if (send_request(name, "", FssrvCommand::CheckName) == FssrvOk)
    l = receive_packet(buffer.get());
  // The length is tested first, so the buffer is not examined when no packet came in.
  if (l < 0 || l > 150 || !fssrv::checkNameEcho(buffer.get(), l, name)) {
    disconnect();
    return FssrvRefused;
  }
  finish(true);
  return FssrvOk;
}

QByteArray FClient::cgi_text(const char *first, const char *second) {
  if (!ensureConnected())
    return QByteArray();
  if (send_request(first, second, FssrvCommand::CgiText) != FssrvOk) {
    disconnect();
    return QByteArray();
  }
  auto buffer = replyBuffer();
  const int l = receive_packet(buffer.get());
  if (l < 0) {
    disconnect();
    return QByteArray();
  }
  return fssrv::stripCgiMarker(buffer.get(), l);
}

// The reply goes into the caller's memory, which must be as large as the reply buffers used here.
// The result is the payload length and may be 0.
int FClient::raw_request(const char *first, const char *second, FssrvCommand command, char *reply) {
  if (!reply || !ensureConnected() || send_request(first, second, command) != FssrvOk)
    return FssrvFailed;
  const int l = receive_packet(reply);
  if (l < 0)
    disconnect(); // a reply read in part leaves the stream out of step
  return l;
}

// FssrvOk means that the request was sent; no reply is read here.
int FClient::ping() {
  if (!ensureConnected())
    return FssrvFailed;
  if (send_request("/tmp/blubb", "", FssrvCommand::Ping) == FssrvOk)
    return FssrvOk;
  disconnect();
  return FssrvFailed;
}

// Returns megabits per second, or 0 when the test could not start. The clock starts after the
// first reply, so connecting and the request do not count.
float FClient::speedtest() {
  if (!ensureConnected())
    return 0;
  if (send_request("", "speedtest", FssrvCommand::GetFile) != FssrvOk) {
    disconnect();
    return 0;
  }
  auto buffer = replyBuffer();
  int l = receive_packet(buffer.get());
  if (l != 8) {
    disconnect();
    return 0;
  }
  const int64_t total = fssrv::readU32(buffer.get() + 2);
  QElapsedTimer timer;
  timer.start();
  int64_t received = 2;
  int packets = 0;
  while (received < total) {
    l = receive_packet(buffer.get());
    if (l < 2)
      break; // an empty or headerless packet ends the test
    received += l - 2;
    // The clock is read only once in 1000 packets, so a slow connection may run well past the five
    // seconds.
    if (++packets % 1000 == 0 && timer.elapsed() > 5000)
      break;
  }
  // The test may have stopped with data still coming in, so the connection cannot be used again.
  disconnect();
  // A run shorter than the clock's resolution counts as one millisecond.
  const double seconds = double(qMax<qint64>(timer.nsecsElapsed(), 1000000)) / 1e9;
  // A megabit is 1048576 bits here: 10485760 bytes in 2 seconds give 40.
  return float(double(received) * 8.0 / (seconds * 1048576.0));
}

// Keeps two cases apart: FssrvFailed when no whole packet came, FssrvRefused when the reply is not
// the expected one. put_file tries again only after the first.
int FClient::putReply(char *buffer, const char *name) {
  const int l = receive_packet(buffer);
  if (l < 0)
    return FssrvFailed;
  return fssrv::checkPutReply(buffer, l, name, dicomMode) ? FssrvOk : FssrvRefused;
}

// Sends one block at a time and waits for its acknowledgement before the next. The put counts as
// done only when EndPut has been acknowledged too. With size 0 no block is sent, just the opening
// request and EndPut.
int FClient::fssrv_put_file_from_memory(const char *dir, const char *name, const char *data,
                                        int size, int append) {
  if (!dir || !name || size < 0 || (size > 0 && !data))
    return FssrvFailed;
  if (!ensureConnected()) {
    qWarning("fssrv_put_file_from_memory: Can't connect to %s (timeout %d msecs), Abbruch\n",
             text(serverName), connectTimeout);
    return FssrvFailed;
  }
  // dicomMode goes before append, and appendAlt matters only when appending.
  const FssrvCommand command =
      dicomMode ? FssrvCommand::PutDicom
      : append  ? (appendAlt ? FssrvCommand::AppendFileAlt : FssrvCommand::AppendFile)
                : FssrvCommand::PutFile;
  auto buffer = replyBuffer();
  auto fail = [this] {
    disconnect();
    return FssrvFailed;
  };
  if (send_request(dir, name, command) != FssrvOk || putReply(buffer.get(), name) != FssrvOk)
    return fail();
  setTotal(size);
  progress(0);
  for (int off = 0; off < size;) {
    // The last block may be short: a size of two blocks and 5 bytes gives three rounds, the last
    // with n = 5.
    const int n = qMin(fssrv::kPutBlockSize, size - off);
    progress(off + n);
    const QByteArray block = fssrv::dataBlockPayload(data + off, n);
    if (send_packet(block.constData(), block.size()) != block.size())
      return fail();
    const int l = receive_packet(buffer.get());
    if (!fssrv::checkAck(buffer.get(), l))
      return fail();
    off += n;
  }
  if (send_request(dir, name, FssrvCommand::EndPut) != FssrvOk ||
      !fssrv::checkAck(buffer.get(), receive_packet(buffer.get())))
    return fail();
  finish(true);
  return FssrvOk;
}

int FClient::append_file_from_memory(const char *dir, const char *name, const char *data,
                                     int size) {
  return fssrv_put_file_from_memory(dir, name, data, size, 1);
}

int FClient::append_file_from_memory_alt(const char *dir, const char *name, const char *data,
                                         int size) {
  const bool a = appendAlt;
  appendAlt = true;
  const int r = fssrv_put_file_from_memory(dir, name, data, size, 1);
  appendAlt = a;
  return r;
}

// Unlike the put from memory, this does not wait after each block; it counts the acknowledgements
// still owed and collects them at the end. Reading starts at the file's current position, and the
// file stays open for the caller to close.
int FClient::put_file(FILE *file, const char *dir, const char *name) {
  if (!file || !dir || !name)
    return FssrvFailed;
  const bool reused = is_connected();
  if (!reused && connect(serverName) != FssrvOk)
    return FssrvFailed;
  const FssrvCommand command = dicomMode ? FssrvCommand::PutDicom : FssrvCommand::PutFile;
  auto buffer = replyBuffer();
  auto fail = [this] {
    disconnect();
    return FssrvFailed;
  };
  if (send_request(dir, name, command) != FssrvOk)
    return fail();
  int r = putReply(buffer.get(), name);
  if (r == FssrvFailed) {
    // A kept connection may have been closed by the server meanwhile: once
    // more on a fresh one.
    disconnect();
    // Trying again is possible because nothing has been read from the file yet. A connection
    // opened by this very call gets no second try.
    if (!reused || connect(serverName) != FssrvOk || send_request(dir, name, command) != FssrvOk)
      return fail();
    r = putReply(buffer.get(), name);
  }
  if (r != FssrvOk)
    return fail();

  progress(0);
  std::unique_ptr<char[]> piece(new char[fssrv::kPutBlockSize]);
  int outstanding = 0;
  int64_t sent = 0;
  for (;;) {
    const size_t n = fread(piece.get(), 1, size_t(fssrv::kPutBlockSize), file);
    if (n == 0) {
      if (ferror(file))
        return fail(); // an unreadable file is never stored as a shorter one
      break;
    }
    const QByteArray block = fssrv::dataBlockPayload(piece.get(), int(n));
    if (send_packet(block.constData(), block.size()) != block.size())
      return fail();
    sent += int64_t(n);
    progress(int(sent));
    // Three bytes are a packet's two length bytes and at least one of payload, so an
    // acknowledgement has begun to arrive. At most one is read per block: if the first shows up
    // after the third block, outstanding stays at 2 and the loop below fetches those two.
    if (bytes_available() >= 3) {
      if (!fssrv::checkAck(buffer.get(), receive_packet(buffer.get())))
        return fail();
    } else {
      ++outstanding;
    }
  }
  // The owed acknowledgements have to be read before EndPut is sent, or one of them would be taken
  // for its reply.
  for (; outstanding > 0; --outstanding)
    if (!fssrv::checkAck(buffer.get(), receive_packet(buffer.get())))
      return fail();
  if (send_request(dir, name, FssrvCommand::EndPut) != FssrvOk ||
      !fssrv::checkAck(buffer.get(), receive_packet(buffer.get())))
    return fail();
  finish(true);
  return FssrvOk;
}

int FClient::put_file(const char *localPath, const char *dir, const char *name) {
  if (!localPath)
    return FssrvFailed;
  FILE *f = fopen(localPath, "rb");
  if (!f)
    return FssrvFailed;
  const int r = put_file(f, dir, name);
  fclose(f);
  return r;
}

int FClient::put_file(const char *localPath, const char *path) {
  QByteArray dir, name;
  if (!fssrv::splitPath(path, dir, name))
    return FssrvFailed;
  return put_file(localPath, dir.constData(), name.constData());
}

// Accepts only a name of six characters and a file with the DICOM mark: 128 bytes of preamble,
// then "DICM". The name is sent as both directory and name.
int FClient::put_dicom_file(const char *localPath, const char *name) {
  if (!localPath || !name || strlen(name) != 6)
    return FssrvFailed;
  FILE *f = fopen(localPath, "rb");
  if (!f)
    return FssrvFailed;
  char head[132];
  if (fread(head, 1, sizeof head, f) != sizeof head || memcmp(head + 128, "DICM", 4) != 0) {
    fclose(f);
    return FssrvFailed;
  }
  // The check has consumed the first 132 bytes, and put_file reads from the current position, so
  // without this they would be missing from the upload.
  rewind(f);
  dicomMode = true;
  const int r = put_file(f, name, name);
  dicomMode = false;
  fclose(f);
  return r;
}

int FClient::put_dicom_file(const char *data, int size, const char *name) {
  if (!data || size < 132 || !name || strlen(name) != 6 || memcmp(data + 128, "DICM", 4) != 0)
    return FssrvFailed;
  // Selects the PutDicom command and the matching check in putReply; cleared afterwards so that
  // later puts on this client are ordinary ones.
  dicomMode = true;
  const int r = fssrv_put_file_from_memory(name, name, data, size, 0);
  dicomMode = false;
  return r;
}

// ---------------------------------------------------------------------------
// Helpers

QByteArray fssrv_get_file(const QString &dir, const QString &path) {
  // No server is set on this client, so connect() takes its fallback names. A failed transfer and
  // an empty file both give an empty array.
  FClient client;
  int length = 0;
  // With an empty dir, path is a whole path that is split into directory and name. The converted
  // strings are temporaries, which live until the call has returned.
  char *buf = dir.isEmpty() ? client.get_file_in_memory(path.toLocal8Bit().constData(), &length)
                            : client.get_file_in_memory(dir.toLocal8Bit().constData(),
                                                        path.toLocal8Bit().constData(), &length);
  client.disconnect();
  QByteArray out;
  if (buf && length > 0)
    out = QByteArray(buf, length);
  free(buf);
  return out;
}

int fssrv_put_file(const QString &dir, const QString &name, const QByteArray &data, int append) {
  FClient client;
  const int r = client.fssrv_put_file_from_memory(dir.toLocal8Bit().constData(),
                                                  name.toLocal8Bit().constData(), data.constData(),
                                                  data.size(), append);
  client.disconnect();
  return r;
}

// Adds to the list without clearing it. The stream version and byte order must stay the same as in
// write_fssrv_entries, or stored lists become unreadable.
void read_fssrv_entries(QList<FssrvEntry> &list, QIODevice *device) {
  if (!device)
    return;
  QDataStream in(device);
  in.setVersion(QDataStream::Qt_5_10);
  in.setByteOrder(QDataStream::BigEndian);
  while (!in.atEnd()) {
    FssrvEntry e;
    in >> e.name >> e.number1 >> e.number2;
    // An entry that is cut off at the end is dropped, while those read before it stay in the list.
    if (in.status() != QDataStream::Ok)
      break;
    list << e;
  }
}

void write_fssrv_entries(const QList<FssrvEntry> &list, QIODevice *device) {
  if (!device)
    return;
  QDataStream out(device);
  out.setVersion(QDataStream::Qt_5_10);
  out.setByteOrder(QDataStream::BigEndian);
  for (const FssrvEntry &e : list)
    out << e.name << e.number1 << e.number2;
}

// The first entry with exactly this name wins; without a match the result is a default-constructed
// entry.
FssrvEntry find_fssrv_entry(const QList<FssrvEntry> &list, const QString &name) {
  for (const FssrvEntry &e : list)
    if (e.name == name)
      return e;
  return FssrvEntry();
}
