// Where remote log lines go. The layer with the file-server client installs
// a sink at start; without one remote log lines are dropped.
#pragma once

#include <QByteArray>

class RemoteLogSink {
public:
  virtual ~RemoteLogSink() = default;
  // Appends one finished line to the remote log kept by `server`.
  virtual void append(const QByteArray &server, const QByteArray &line) = 0;
};

// Installs the sink (not owned; nullptr removes it). Returns the previous one.
RemoteLogSink *setRemoteLogSink(RemoteLogSink *sink);

void appendRemoteLog(const QByteArray &server, const QByteArray &line);
