#pragma once

#include "net/socket_log.h"

#include <QByteArray>
#include <atomic>
#include <cstdint>

struct sockaddr;
struct iovec;
class NativeSocketPrivate;

// Process-wide wait of one connect attempt in milliseconds (10000). A connect
// makes up to two attempts.
extern int native_socket_attempt_timeout;

// Thin blocking layer over an IPv4 stream socket, with a socket log of its own.
// No event loop; every call blocks the calling thread.
class NativeSocket {
public:
  enum SocketError {
    NoError = 0,
    InvalidSocket = 1,       // ENOTSOCK
    ConnectionRefused = 2,   // ECONNREFUSED
    ConnectionTimeOut = 3,   // ETIMEDOUT
    HostUnreachable = 4,     // EHOSTUNREACH
    AddressNotAvailable = 5, // EADDRNOTAVAIL
  };
  enum NetworkLayerProtocol { IPv4Protocol = 0, IPv6Protocol = 1, UnknownProtocol = 2 };
  enum SocketType { TcpSocket = 0, UdpSocket = 1, UnknownSocketType = 2 };
  // Results of connect() and reconnect().
  enum ConnectResult { Connected = 0, NotAttempted = -1, AttemptsFailed = -2 };
  // Results of recvWithTimeout() and recvScatterWithTimeout().
  enum ReceiveResult {
    Received = 0,         // every byte asked for
    ReceiveFailed = -1,   // not connected, or a receive error (the connection is then closed)
    PeerClosed = -2,      // the peer ended the stream first
    ReceiveTimedOut = -3, // silence, too slow a transfer, or past its deadline
    ReceiveStopped = -4,  // the stop flag set, or a negative size
  };
  // Results of close(); send() and recv() fail with NotConnected too.
  enum CloseResult { Closed = 0, NotConnected = -1 };
  static constexpr int SendFailed = -1;
  // Largest block one send() takes.
  static constexpr int kMaxSendBytes = 30000;

  NativeSocket();
  NativeSocket(const char *host, int port);
  ~NativeSocket();
  NativeSocket(const NativeSocket &) = delete;
  NativeSocket &operator=(const NativeSocket &) = delete;

  // Stores the host (trimmed of blanks) and port; false on a missing name or port.
  bool setHostAndPort(const char *host, int port);

  // Connected, NotAttempted (no attempt made) or AttemptsFailed (every attempt failed).
  int connect(const char *host, int port);
  // Connected when still connected, else connect() to the stored host and port.
  int reconnect();
  // The connected flag after a check of the pending socket error.
  bool isConnected();
  // Classifies the pending socket error whatever the connected flag.
  void updateError();
  // Closed after an orderly close, NotConnected when not connected.
  int close();

  // One send call (at most kMaxSendBytes): the size, or SendFailed.
  int send(const void *data, int size);
  // One receive call: what it returned; NotConnected when not connected.
  int recv(void *buffer, int size);
  // Bytes waiting in the receive queue; 0 on failure.
  int bytesAvailable();
  // Reads exactly size bytes. The time-out bounds the silence between two
  // arrivals. One of ReceiveResult.
  int recvWithTimeout(void *buffer, int size, int timeoutMs, const std::atomic<bool> *stop);
  // Bounds the reads from now on beyond the silence of one read: a read
  // fails as a time-out (ReceiveTimedOut) once a window moved too little (see
  // net/transfer_pace.h; bytes sent count too) or, with deadlineMs > 0, once
  // that much time has passed. Until stopTransferPace() or the next start.
  void startTransferPace(int deadlineMs = 0);
  void stopTransferPace();
  // Sends the acknowledgement of what arrived now instead of delaying it, so
  // a peer that holds back its next small segment until then (Nagle) goes on.
  bool acknowledgeNow();
  // recvWithTimeout into several buffers at once (one receive call fills
  // them in order), with the same results; writes no socket log. The entries
  // are advanced as bytes arrive.
  int recvScatterWithTimeout(struct iovec *parts, int count, int timeoutMs,
                             const std::atomic<bool> *stop);
  // Reads 8192-byte blocks until the collected bytes contain the marker.
  // At most kMaxMarkerRead bytes; without the marker by then the connection
  // is closed.
  QByteArray recvUntilMarker(const char *marker, int timeoutMs);
  static constexpr int kMaxMarkerRead = 1024 * 1024;

  const char *peerName() const;
  uint16_t peerPort() const;
  const char *localAddress() const;
  uint16_t localPort() const;
  SocketError error() const;
  NetworkLayerProtocol protocol() const;
  SocketType socketType() const;
  int descriptor() const;

  // Fills local and peer addresses, ports, protocol and type after a connect.
  bool updateAddresses();
  // An IPv4 address as dotted text into text (80 bytes), its port into port.
  static void addressText(const struct sockaddr *address, uint16_t *port, char *text);

  // Link-layer address of the interface that carries the local address:
  // "AA-BB-CC-DD-EE-FF" and "AABBCCDDEEFF"; null before a connect, empty when
  // no interface matches.
  const char *macAddressText();
  const char *macAddressCompact();
  static bool macAddress(unsigned char out[6], const char *interfaceName);

  int setDebug(bool on);
  bool setReceiveTimeout(unsigned milliseconds);

  // Socket log: 0 silent, 1..4 messages and 128-byte dumps, 5+ full receive dumps.
  static int verbose();
  static void setVerbose(int level);
  static void setLogFile(const QByteArray &name);
  static QByteArray logFileName();
  static int instanceCount();

private:
  // True when the descriptor got connected.
  bool attempt(const struct sockaddr *address, int timeoutMs);
  void classify(int pendingError, bool clearConnected);
  void closeDescriptor();

  NativeSocketPrivate *d;
};
