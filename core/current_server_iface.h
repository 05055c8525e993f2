// Where the current server is, as core sees it: the web login belongs to it
// alone, and logging stays off the network while it speaks web. The layer
// that knows the servers installs a source at start; without one there is no
// current server.
#pragma once

#include <QString>

struct CurrentServer {
  QString host;       // DNS name
  QString backupHost; // second DNS name; may be empty
  QString address;    // numeric address; may be empty
  int port = 0;       // 0 or less: the default port of its protocol
  bool web = false;   // speaks HTTP(S) rather than the file-server protocol
  bool tls = false;   // web over TLS (default port 443, else 80)
};

class CurrentServerSource {
public:
  virtual ~CurrentServerSource() = default;
  // Fills `server`; false when there is no current server.
  virtual bool currentServer(CurrentServer *server) = 0;
  // There is a current server and it speaks web. Asked for every remote log
  // line, from any thread: it reads no more than that.
  virtual bool currentServerSpeaksWeb() = 0;
};

// Installs the source (not owned; nullptr removes it). Returns the previous one.
CurrentServerSource *setCurrentServerSource(CurrentServerSource *source);

// False (and `server` untouched) without a source or a current server.
bool currentServer(CurrentServer *server);
// There is a current server and it speaks web.
bool currentServerSpeaksWeb();
