#pragma once

// Real servers on loopback for tests and benchmarks: apache2, nginx, squid and
// `openssl s_server`, each with its own configuration in a temporary
// directory, started as a foreground child on a free 127.0.0.1 port, waited
// for until the child itself listens on that port (never a server another
// test started on the same port), and stopped by the destructor. A test CA
// and its server certificates are made with `openssl` when first needed.
//
// Start peers once per test suite:
//   static std::unique_ptr<kit::Apache> apache;
//   static void SetUpTestSuite() {
//     apache = std::make_unique<kit::Apache>();
//     ASSERT_TRUE(apache->start()) << apache->describe();
//   }
//   static void TearDownTestSuite() { apache.reset(); }
//
// Every server listens on 127.0.0.1 only and proxies only to 127.0.0.0/8.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace kit {

// Login every peer's protected area accepts.
extern const char *const kPeerUser;
extern const char *const kPeerPassword;

// A port on 127.0.0.1 that was free a moment ago.
quint16 freeLoopbackPort();

// Test CA, a second CA nobody trusts, and server certificates (one key).
class TestCa {
public:
  struct ServerCert {
    QString certFile;
    QString keyFile;
  };

  // Made once per process; check ok().
  static TestCa &shared();

  bool ok() const { return m_ok; }
  QString error() const { return m_error; }
  QString caFile() const;
  QList<QSslCertificate> caCertificates() const;
  // Adds the test CA to the default TLS configuration of this process.
  void trustInThisProcess() const;

  ServerCert valid;     // CN localhost, SAN IP 127.0.0.1 and localhost, by the test CA
  ServerCert expired;   // as valid, but its validity ended yesterday
  ServerCert wrongHost; // CN and SAN wrong-host.invalid, by the test CA
  ServerCert unknownCa; // as valid, by the untrusted CA

private:
  TestCa();
  bool make();
  QTemporaryDir m_dir;
  bool m_ok = false;
  QString m_error;
};

// One foreground server process with its own directory.
class ServerProcess {
public:
  virtual ~ServerProcess();
  void stop();
  bool running() const;
  // Directory of the configuration, logs and served files.
  QString dir() const { return m_dir.path(); }
  // What went wrong, with the tail of the server's logs.
  QString describe() const;

protected:
  ServerProcess();
  bool launch(const QString &program, const QStringList &args, const QList<quint16> &ports,
              const QString &workDir = QString());
  bool writeFile(const QString &relPath, const QByteArray &data, bool executable = false);
  // Opens the directory tree to a server that drops root for its own user.
  void openTo(const char *userName);
  QStringList m_logFiles;
  QString m_error;
  QTemporaryDir m_dir;
  // How long a stop waits after SIGTERM before SIGKILL.
  int m_stopGraceMs = 5000;
  // For servers that change their user (which clears a parent-death signal):
  // run under a shell that ends the server when our end of its stdin closes,
  // also when this process dies without stopping it.
  bool m_watchStdin = false;

private:
  std::unique_ptr<QProcess> m_proc;
};

// apache2 with:
//   /            static files from docRoot()
//   /basic/      Basic authentication, realm "basic realm"
//   /digest/     Digest authentication, realm "digest realm", short nonce lifetime
//   /cgi-bin/chunked.cgi  answers in two parts, so apache sends it chunked
//   /cgi-bin/echo.cgi     echoes method, content length, Host and the body
//   /cgi-bin/close.cgi    answers with "Connection: close"
// TLS on tlsPort (valid certificate), expiredPort, wrongHostPort, unknownCaPort.
class Apache : public ServerProcess {
public:
  struct Options {
    int digestNonceLifetimeSeconds = 2;
    bool tls = true;
  };
  bool start() { return start(Options()); }
  bool start(const Options &options);
  QString docRoot() const { return dir() + QStringLiteral("/htdocs"); }
  bool addFile(const QString &relPath, const QByteArray &data) {
    return writeFile(QStringLiteral("htdocs/") + relPath, data);
  }

  quint16 port = 0;
  quint16 tlsPort = 0;
  quint16 expiredPort = 0;
  quint16 wrongHostPort = 0;
  quint16 unknownCaPort = 0;
};

// nginx-light serving docRoot() with keep-alive.
class Nginx : public ServerProcess {
public:
  bool start();
  QString docRoot() const { return dir() + QStringLiteral("/htdocs"); }
  bool addFile(const QString &relPath, const QByteArray &data) {
    return writeFile(QStringLiteral("htdocs/") + relPath, data);
  }
  // A file of `size` bytes of a fixed pattern (see patternByte), written in pieces.
  bool addPatternFile(const QString &relPath, qint64 size);
  static char patternByte(qint64 offset) { return char('a' + (offset * 7 + offset / 251) % 26); }

  quint16 port = 0;
};

// squid as a proxy for absolute URLs and CONNECT, cache off, loopback only.
// With an auth scheme every request needs kPeerUser / kPeerPassword.
class Squid : public ServerProcess {
public:
  enum class Auth { None, Basic, Digest, Ntlm };
  Squid() { m_watchStdin = true; }
  bool start(Auth auth = Auth::None);

  quint16 port = 0;
};

// `openssl s_server -WWW`: HTTP/1.0 over TLS, body delimited by the close.
class OpenSslServer : public ServerProcess {
public:
  bool start(const TestCa::ServerCert &cert);
  QString docRoot() const { return dir() + QStringLiteral("/htdocs"); }
  bool addFile(const QString &relPath, const QByteArray &data) {
    return writeFile(QStringLiteral("htdocs/") + relPath, data);
  }

  quint16 port = 0;
};

} // namespace kit
