// An HTTP engine that asks the central object for the web login also takes
// the proxy login entered with it. Core knows engines only as the QObject that
// sent the request; the layer with the engines installs the setter at start.
// Without one no proxy is set.
#pragma once

#include <QString>

class QObject;

class EngineProxySetter {
public:
  virtual ~EngineProxySetter() = default;
  // Sets the proxy when `engine` is an HTTP engine; false (nothing done) for
  // any other object.
  virtual bool setEngineProxy(QObject *engine, const QString &host, int port, const QString &user,
                              const QString &password) = 0;
};

// Installs the setter (not owned; nullptr removes it). Returns the previous one.
EngineProxySetter *setEngineProxySetter(EngineProxySetter *setter);

bool setEngineProxy(QObject *engine, const QString &host, int port, const QString &user,
                    const QString &password);
