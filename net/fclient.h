#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <functional>

#include "net/fssrv_protocol.h"

class NativeSocket;
class QIODevice;

// Process-wide file-server settings.
extern int fssrv_connect_timeout; // ms, wait for the greeting (2000)
extern int fssrv_receive_timeout; // ms, every packet read (2000)
extern int fssrv_port;            // TCP port of the file server (5798)
// Puts the settings above and the socket's attempt time-out back to their defaults.
void reset_fssrv_settings();

// Status results of the file-server calls; a call that returns a length, a
// size or a number fails with FssrvFailed.
enum FssrvResult : int {
  FssrvOk = 0,
  FssrvFailed = -1,  // no connection, or the exchange failed
  FssrvRefused = -2, // the server said no: no such file, the name not echoed, the put refused
};

// Connection layer: one NativeSocket, the packet framing and the requests.
class FClientCore {
public:
  FClientCore();
  virtual ~FClientCore();
  FClientCore(const FClientCore &) = delete;
  FClientCore &operator=(const FClientCore &) = delete;

  // The connection gate; true here.
  virtual bool startConnection();

  // A leading ':' is skipped; a different name closes an open connection. Always FssrvOk.
  int set_server(const char *name);
  int set_server(const QString &name);
  int set_server(const QHostAddress &address);
  const char *server() const { return serverName; }

  bool is_connected();
  int bytes_available();
  // FssrvFailed without a connected socket; else closes and deletes it, FssrvOk.
  int disconnect();
  // Fresh connection to name, else second_servername, else servername, with
  // the opening exchange. FssrvOk or FssrvFailed.
  int connect(const char *name);

  // The length, or FssrvFailed.
  int send_packet(const char *payload, int length);
  // Payload length (0 for an empty packet) into buffer (>= 30000 bytes), or FssrvFailed.
  int receive_packet(char *buffer);
  // FssrvOk when the whole request went out, else FssrvFailed.
  int send_request(const char *first, const char *second, FssrvCommand command);
  // The data packets of a get after its first reply into the assembler's
  // buffer, received through a stage (one receive call takes what has
  // arrived, many packets at a time). Checks and ends as receive_packet does;
  // `progress` gets the bytes received after every packet.
  fssrv::GetAssembler::Result receive_get_data(fssrv::GetAssembler &data,
                                               const std::function<void(int64_t)> &progress);

  int connectTimeout; // ms; the greeting wait of this client
  int receiveTimeout; // ms; every packet read
  bool quiet = false; // no error-text warnings on a get
  // Every operation from its request on keeps to the low-speed limit of
  // net/transfer_pace.h; this deadline (ms, 0 none) comes on top.
  int transferDeadlineMs = 0;

protected:
  bool ensureConnected();

  char *serverName = nullptr;
  NativeSocket *socket = nullptr;
};

// The blocking file-server client.
class FClient : public FClientCore {
public:
  FClient();
  explicit FClient(const char *server);
  explicit FClient(const QString &server);
  ~FClient() override;

  // False when the rights allow only HTTPS or the user works offline (2).
  bool startConnection() override;
  // Notification hooks for derived classes.
  virtual void progress(int done);
  virtual void setTotal(int total);

  // Buffer holding the file and a NUL after it (release with free), or null.
  char *get_file_in_memory(const char *dir, const char *name, int *length);
  char *get_file_in_memory(const char *path, int *length);
  char *get_file_in_memory_quiet(const char *dir, const char *name, int *length);
  // For a file that is at most maxBytes long: a longer one is not read to
  // its end. Its first maxBytes + 1 bytes come back (so the caller sees that
  // it is too long) and the connection is closed; setTotal() hears the size
  // the server announced.
  char *get_file_in_memory(const char *dir, const char *name, int *length, int maxBytes);
  // Into a local file, replaced only when the whole file arrived. FssrvOk or FssrvFailed.
  int get_file(const char *dir, const char *name, const char *localPath);
  int get_file(const char *path, const char *localPath);
  int get_file_quiet(const char *path, const char *localPath);
  // Into an open device as the packets arrive; what was written stays there
  // on failure (the caller owns the device). It stands in for
  // get_file_in_memory where the file need not be held whole, and reports a
  // refusal with its texts. FssrvOk or FssrvFailed.
  int get_file(const char *dir, const char *name, QIODevice *to);

  // Size, FssrvRefused when the server has none, FssrvFailed on failure.
  int file_size(const char *dir, const char *name);
  int file_size(const char *path); // whole path; FssrvRefused at once above 100 characters
  int file_size_split(const char *path);
  int query_int(const char *dir, const char *name);
  int query_int(const char *path);

  int list_names(const char *dir, QStringList &list);
  int list_entries(const char *dir, QList<FssrvEntry> &list);
  // FssrvOk echoed, FssrvRefused not echoed or failed, FssrvFailed no connection.
  int check_name(const char *name);
  QByteArray cgi_text(const char *first, const char *second);
  // One reply into reply (30000 bytes): its length, or FssrvFailed.
  int raw_request(const char *first, const char *second, FssrvCommand command, char *reply);
  int ping();
  // Mbit/s of a get of "speedtest"; 0 on failure.
  float speedtest();

  int fssrv_put_file_from_memory(const char *dir, const char *name, const char *data, int size,
                                 int append);
  int append_file_from_memory(const char *dir, const char *name, const char *data, int size);
  int append_file_from_memory_alt(const char *dir, const char *name, const char *data, int size);
  int put_file(FILE *file, const char *dir, const char *name);
  int put_file(const char *localPath, const char *dir, const char *name);
  int put_file(const char *localPath, const char *path);
  int put_dicom_file(const char *localPath, const char *name);
  int put_dicom_file(const char *data, int size, const char *name);

  bool appendAlt = false;
  bool keepAlive = true;
  bool dicomMode = false;

private:
  int getStart(const char *dir, const char *name, char *buffer, fssrv::FirstReply &reply,
               bool forFile);
  int getInto(const char *dir, const char *name, QIODevice *to, bool forFile);
  char *getInMemory(const char *dir, const char *name, int *length, int maxBytes);
  char *getPrefix(const fssrv::FirstReply &first, char *buffer, int *length, int maxBytes);
  void finish(bool ok);
  int putReply(char *buffer, const char *name);
  // One list request and its reply packet into buffer: the length, or FssrvFailed.
  int listReply(const char *dir, FssrvCommand command, char *buffer);
};

// One-shot helpers: a client without a server name, one operation, closed.
QByteArray fssrv_get_file(const QString &dir, const QString &path);
int fssrv_put_file(const QString &dir, const QString &name, const QByteArray &data, int append);

// Entry lists in a Qt data stream (Qt 5.10, big-endian): name, two 32-bit numbers.
void read_fssrv_entries(QList<FssrvEntry> &list, QIODevice *device);
void write_fssrv_entries(const QList<FssrvEntry> &list, QIODevice *device);
FssrvEntry find_fssrv_entry(const QList<FssrvEntry> &list, const QString &name);
