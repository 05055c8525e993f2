#pragma once

// Real servers on loopback for tests and benchmarks: apache2, nginx, squid,
// lighttpd and `openssl s_server`, each with its own configuration in a temporary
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
#include <QPair>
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
  // A directory holding only the test CA under its hash name, the form of
  // the system's CA directory.
  QString hashDir() const;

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

// apache2, with one configuration for every use. start() serves the test
// layout:
//   /            static files from docRoot()
//   /basic/      Basic authentication, realm "basic realm"
//   /digest/     Digest authentication, realm "digest realm", short nonce lifetime
//   /cgi-bin/chunked.cgi  answers in two parts, so apache sends it chunked
//   /cgi-bin/echo.cgi     echoes method, content length, Host and the body
//   /cgi-bin/close.cgi    answers with "Connection: close"
// TLS on tlsPort (valid certificate), expiredPort, wrongHostPort, unknownCaPort.
// Other layouts (the site web server, web_site.h) write their files and
// serve them with launchWith().
class Apache : public ServerProcess {
public:
  // A protected area: every request below `path` needs the options' login.
  struct Area {
    QByteArray path;
    bool digest = false; // Basic otherwise
    QByteArray realm;
    QByteArray digestDomain; // the path when empty
  };
  struct Options {
    int digestNonceLifetimeSeconds = 2;
    bool tls = true;
    quint16 tlsPort = 0;                                  // 0: a free port
    TestCa::ServerCert TestCa::*tlsCert = &TestCa::valid; // what tlsPort presents
    QByteArray user = kPeerUser;
    QByteArray password = kPeerPassword;
    QList<Area> areas{{"/basic/", false, "basic realm", {}},
                      {"/digest/", true, "digest realm", {}}};
    // URL path -> program below the server directory ("/cgi-bin/" -> "cgi-bin/").
    QList<QPair<QByteArray, QByteArray>> scripts{{"/cgi-bin/", "cgi-bin/"}};
    QByteArray extraConfig; // appended to the configuration
  };
  bool start() { return start(Options()); }
  bool start(const Options &options);
  QString docRoot() const { return dir() + QStringLiteral("/htdocs"); }
  bool addFile(const QString &relPath, const QByteArray &data) {
    return writeFile(QStringLiteral("htdocs/") + relPath, data);
  }
  // Request lines and statuses answered so far ("GET /x HTTP/1.1 200").
  QStringList accessLog() const;

  quint16 port = 0;
  quint16 tlsPort = 0;
  quint16 expiredPort = 0;
  quint16 wrongHostPort = 0;
  quint16 unknownCaPort = 0;

protected:
  // Writes the configuration for these options and starts apache on it.
  bool launchWith(const Options &options);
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
// With an auth scheme every request needs kPeerUser / kPeerPassword. NTLM
// runs through squid_ntlm_helper.py beside this file: a challenge with
// target name kNtlmDomain and target information, and only a correct
// NTLMv2 proof is accepted.
class Squid : public ServerProcess {
public:
  enum class Auth { None, Basic, Digest, Ntlm };
  static const char *const kNtlmDomain;
  Squid() { m_watchStdin = true; }
  // extraConfig: lines appended to squid.conf.
  bool start(Auth auth = Auth::None, const QByteArray &extraConfig = {});

  quint16 port = 0;
};

// lighttpd serving docRoot(); /digest/ needs Digest authentication (realm
// "lighttpd digest", kPeerUser / kPeerPassword) with the algorithms given in
// lighttpd's notation ("MD5", "SHA-256", "MD5|SHA-256"; with both it offers
// SHA-256 first). /digest/secret.txt holds "lighttpd secret\n".
class Lighttpd : public ServerProcess {
public:
  bool start(const QByteArray &digestAlgorithms = "MD5");
  QString docRoot() const { return dir() + QStringLiteral("/htdocs"); }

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
