/*
 * Runs real servers (Apache, Nginx, Squid, Lighttpd, openssl s_server) on loopback ports for tests
 * and makes the certificates they present. A start method prepares files in the server's own
 * directory, then tries up to three times to pick a free port and call ServerProcess::launch().
 * That call runs the program in a session of its own and returns once this session holds the
 * wanted ports. TestCa builds its certificates by running openssl, once per process. After a
 * failed start, describe() joins the last error with the ends of the log files.
 */
#include "tests/kit/real_peers.h"

#include "tests/kit/child_process.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kit {

// Both values go unquoted into colon-separated user files and into the space-separated command
// line of the NTLM helper, so neither may contain a colon or a space.
const char *const kPeerUser = "tester";
const char *const kPeerPassword = "pw-4-tests";

// Binds port 0 so that the kernel picks a free port, then releases it and returns the number, or 0
// if listening fails. Nothing reserves the port afterwards: another process can take it before the
// server binds, which is why the start methods draw a new port for each attempt.
quint16 freeLoopbackPort() {
  QTcpServer server;
  if (!server.listen(QHostAddress(QHostAddress::LocalHost), 0))
    return 0;
  const quint16 p = server.serverPort();
  server.close();
  return p;
}

namespace {

// On success text holds the program's merged output; on failure it is a message that begins with
// the program's name and can go straight into m_error.
struct RunResult {
  bool ok = false;
  QString text;
};

// Blocks until the program ends, with limits of 10 s for starting and 60 s for running; a program
// that runs longer is killed and reported as timed out.
RunResult run(const QString &program, const QStringList &args, const QString &workDir) {
  QProcess p;
  p.setWorkingDirectory(workDir);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  RunResult r;
  if (!p.waitForStarted(10000)) {
    r.text = program + QStringLiteral(": ") + p.errorString();
    return r;
  }
  // A tool that reads its input sees the end at once instead of waiting until the timeout.
  p.closeWriteChannel();
  if (!p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished(2000);
    r.text = program + QStringLiteral(": timed out");
    return r;
  }
  r.text = QString::fromLocal8Bit(p.readAll());
  // The exit code means something only after a normal exit, so a crash counts as a failure
  // whatever the code says.
  r.ok = p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  if (!r.ok)
    r.text =
        program + QLatin1Char(' ') + args.join(QLatin1Char(' ')) + QStringLiteral(": ") + r.text;
  return r;
}

// Replaces an existing file. The mode is set explicitly after closing, so the result does not
// depend on the umask of the test process.
bool writeText(const QString &path, const QByteArray &data, QFile::Permissions perms) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return false;
  if (f.write(data) != data.size())
    return false;
  f.close();
  return f.setPermissions(perms);
}

// Servers run in a session of their own: some signal their whole process
// group on shutdown, which must not reach the test. They are told to end when
// the test process dies without stopping them (killed, crashed).
class SessionProcess : public QProcess {
public:
  // launch() clears this for servers behind the stdin-watching shell: there the death of the test
  // closes the pipe, and the shell then kills the server.
  bool deathSignal = true;

protected:
  // Runs in the child between fork and exec. setsid() makes the child's pid its session id as
  // well, and launch() relies on this when it passes processId() to listensInSession().
  void setupChildProcess() override {
    ::setsid();
    // The kernel ties this signal to the thread that started the child, so a server started from a
    // short-lived thread would be told to end with that thread.
    if (deathSignal)
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  }
};

// Runs "$@" and kills it once stdin reaches its end (test servers need no
// clean shutdown; their helpers end with their pipes).
const char *const kStdinWatch = "\"$@\" </dev/null & p=$!; read -r _; kill -KILL $p; wait $p";

// Mode 0644, so a server that switches to another user can still read the files. kExecutable adds
// the execute bits, giving 0755, which directories need before others can enter them.
const QFile::Permissions kReadable =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
const QFile::Permissions kExecutable =
    kReadable | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;

// Returns at most the last maxBytes bytes. A file that cannot be opened gives an empty string, and
// describe() then leaves it out.
QString tail(const QString &path, int maxBytes = 3000) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly))
    return QString();
  if (f.size() > maxBytes)
    f.seek(f.size() - maxBytes);
  return QString::fromLocal8Bit(f.readAll());
}

// Inodes of the sockets listening on 127.0.0.1:port.
QList<QByteArray> listeningInodes(quint16 port) {
  QList<QByteArray> out;
  QFile f(QStringLiteral("/proc/net/tcp"));
  if (!f.open(QIODevice::ReadOnly))
    return out;
  const QByteArray local =
      "0100007F:" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
  for (const QByteArray &line : f.readAll().split('\n')) {
    // The columns are padded with blanks; simplified() collapses them so that the fixed indexes
    // hold. State 0A is LISTEN, and the header line drops out at the address comparison.
    const QList<QByteArray> cols = line.simplified().split(' ');
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
    if (cols.size() > 9 && cols.at(1) == local && cols.at(3) == "0A")
      out << cols.at(9);
  }
  return out;
}

// Whether a process of the session `sid` (our server and its children)
// holds a socket listening on 127.0.0.1:port.
bool listensInSession(quint16 port, qint64 sid) {
  // While nothing listens on the port yet, this spares the walk through the whole of /proc. A sid
  // of 0 is what processId() gives when no process is running.
  const QList<QByteArray> inodes = listeningInodes(port);
  if (inodes.isEmpty() || sid <= 0)
    return false;
  const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
  for (const QString &pid : pids) {
    if (pid.isEmpty() || !pid.at(0).isDigit())
      continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
      continue;
    // The command name may itself hold blanks and parentheses, so splitting begins after the last
    // closing one. For "12 (a b) S 1 12 12" the rest starts with S at index 0, and index 3 is the
    // session, 12.
    const QByteArray text = stat.readAll();
    // pid (comm) state ppid pgrp session ...
    const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (rest.size() < 4 || rest.at(3).toLongLong() != sid)
      continue;
    const QByteArray fdDir = "/proc/" + pid.toLatin1() + "/fd";
    // A process that has ended since the listing, or whose descriptors this user may not read, is
    // skipped rather than treated as an error.
    DIR *dir = ::opendir(fdDir.constData());
    if (!dir)
      continue;
    bool found = false;
    while (const dirent *e = ::readdir(dir)) {
      char target[64];
      // readlink() adds no terminator, so the length is taken from n. A result that fills the
      // buffer may be cut short and is dropped; the "socket:[inode]" links looked for here are far
      // shorter.
      const ssize_t n = ::readlink((fdDir + '/' + e->d_name).constData(), target, sizeof target);
      if (n <= 0 || n >= ssize_t(sizeof target))
        continue;
      const QByteArray t(target, int(n));
      for (const QByteArray &inode : inodes)
        found = found || t == "socket:[" + inode + "]";
    }
    ::closedir(dir);
    if (found)
      return true;
  }
  return false;
}

} // namespace

// ---- TestCa -----------------------------------------------------------------

TestCa &TestCa::shared() {
  // Built on the first call and kept until the process exits, so the openssl steps run once. A
  // failed build is kept too: later callers see the same error and no new try is made.
  static TestCa ca;
  return ca;
}

TestCa::TestCa() {
  m_ok = m_dir.isValid() && make();
  if (!m_dir.isValid())
    m_error = QStringLiteral("no temporary directory");
}

QString TestCa::caFile() const { return m_dir.filePath(QStringLiteral("ca.crt")); }

QString TestCa::hashDir() const { return m_dir.filePath(QStringLiteral("hashed")); }

QList<QSslCertificate> TestCa::caCertificates() const {
  return QSslCertificate::fromPath(caFile(), QSsl::Pem);
}

// Adds the CA to the default configuration, which affects connections made afterwards, not
// existing ones. The contains() check keeps repeated calls from growing the list. The second CA is
// not added, so the unknownCa certificate stays untrusted.
void TestCa::trustInThisProcess() const {
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  QList<QSslCertificate> cas = conf.caCertificates();
  const QList<QSslCertificate> mine = caCertificates();
  for (const QSslCertificate &c : mine)
    if (!cas.contains(c))
      cas.append(c);
  conf.setCaCertificates(cas);
  QSslConfiguration::setDefaultConfiguration(conf);
}

// Makes two CAs, one server key, four certificates and the hashed directory, in that order, since
// later steps read the files of earlier ones. The first failure ends the work and returns false.
bool TestCa::make() {
  const QString d = m_dir.path();
  // Served by peers that drop root: readable by everyone (test material only).
  QFile::setPermissions(d, kExecutable | QFile::WriteOwner);
  const QString openssl = QStringLiteral("openssl");
  // "-nodes" leaves the CA keys unencrypted; otherwise openssl would ask for a passphrase, which
  // run() cannot supply.
  const QStringList ec = {QStringLiteral("-newkey"), QStringLiteral("ec"),
                          QStringLiteral("-pkeyopt"),
                          QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
  // Runs openssl inside the CA directory, so the relative file names in the argument lists below
  // resolve there. On failure the tool's own output becomes m_error.
  auto step = [&](const QStringList &args) {
    const RunResult r = run(openssl, args, d);
    if (!r.ok)
      m_error = r.text;
    return r.ok;
  };
  // "req -x509" makes a self-signed certificate. The CA flag and the keyCertSign usage are what
  // let a verifier accept certificates issued by it.
  auto makeCa = [&](const QString &name, const QString &cn) {
    return step(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                            QStringLiteral("-out"), name + QStringLiteral(".crt"),
                            QStringLiteral("-days"), QStringLiteral("30"), QStringLiteral("-subj"),
                            QStringLiteral("/CN=") + cn, QStringLiteral("-addext"),
                            QStringLiteral("basicConstraints=critical,CA:TRUE"),
                            QStringLiteral("-addext"),
                            QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
  };
  // The second CA signs only the unknown-ca certificate, and caFile() does not name it, so a
  // client that trusts caFile() finds no issuer for that certificate.
  if (!makeCa(QStringLiteral("ca"), QStringLiteral("Tolvar Test CA")) ||
      !makeCa(QStringLiteral("other-ca"), QStringLiteral("Untrusted Test CA")))
    return false;
  // One server key for every certificate.
  if (!step(QStringList{QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                        QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                        QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-out"),
                        QStringLiteral("server.key")}))
    return false;
  QFile::setPermissions(m_dir.filePath(QStringLiteral("server.key")), kReadable);

  // Counts across the certificates, which are made in the order written below: valid gets 1,
  // expired 2, wrong-host 3 and unknown-ca 4. No issuer thus uses a serial twice.
  int serial = 1;
  // Writes the extension file, creates a signing request from the shared key and has the named CA
  // sign it. The paths in out are filled in only after signing has worked.
  auto makeCert = [&](const QString &name, const QString &cn, const QString &san, const QString &ca,
                      int days, ServerCert *out) {
    // openssl gets this relative name because it runs in the CA directory; writeText() runs in the
    // test process and needs the full path.
    const QString ext = name + QStringLiteral(".ext");
    if (!writeText(m_dir.filePath(ext),
                   QStringLiteral("subjectAltName=%1\nbasicConstraints=CA:FALSE\n"
                                  "keyUsage=digitalSignature,keyEncipherment\n"
                                  "extendedKeyUsage=serverAuth\n")
                       .arg(san)
                       .toLatin1(),
                   kReadable))
      return false;
    if (!step({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"),
               QStringLiteral("server.key"), QStringLiteral("-subj"), QStringLiteral("/CN=") + cn,
               QStringLiteral("-out"), name + QStringLiteral(".csr")}))
      return false;
    // The extensions are given here through "-extfile" because signing a request does not by
    // itself carry over extensions from the request.
    if (!step({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
               name + QStringLiteral(".csr"), QStringLiteral("-CA"), ca + QStringLiteral(".crt"),
               QStringLiteral("-CAkey"), ca + QStringLiteral(".key"), QStringLiteral("-set_serial"),
               QString::number(serial++), QStringLiteral("-days"), QString::number(days),
               QStringLiteral("-extfile"), ext, QStringLiteral("-out"),
               name + QStringLiteral(".crt")}))
      return false;
    out->certFile = m_dir.filePath(name + QStringLiteral(".crt"));
    out->keyFile = m_dir.filePath(QStringLiteral("server.key"));
    return QFile::setPermissions(out->certFile, kReadable);
  };
  const QString loopbackSan = QStringLiteral("IP:127.0.0.1,DNS:localhost");
  // -days -1 puts the end of validity a day before its start: expired now.
  if (!(makeCert(QStringLiteral("valid"), QStringLiteral("localhost"), loopbackSan,
                 QStringLiteral("ca"), 30, &valid) &&
        makeCert(QStringLiteral("expired"), QStringLiteral("localhost"), loopbackSan,
                 QStringLiteral("ca"), -1, &expired) &&
        makeCert(QStringLiteral("wrong-host"), QStringLiteral("wrong-host.invalid"),
                 QStringLiteral("DNS:wrong-host.invalid"), QStringLiteral("ca"), 30, &wrongHost) &&
        makeCert(QStringLiteral("unknown-ca"), QStringLiteral("localhost"), loopbackSan,
                 QStringLiteral("other-ca"), 30, &unknownCa)))
    return false;
  // The CA under its subject hash, where OpenSSL looks it up.
  const RunResult hash = run(openssl,
                             {QStringLiteral("x509"), QStringLiteral("-hash"),
                              QStringLiteral("-noout"), QStringLiteral("-in"), caFile()},
                             d);
  if (!hash.ok) {
    m_error = hash.text;
    return false;
  }
  QDir().mkpath(hashDir());
  QFile::setPermissions(hashDir(), kExecutable | QFile::WriteOwner);
  // OpenSSL looks for files named after the subject hash plus a counter, and ".0" is the first
  // with that hash. trimmed() removes the line end that openssl prints after the hash, which would
  // otherwise become part of the file name.
  return QFile::copy(caFile(),
                     hashDir() + QLatin1Char('/') + hash.text.trimmed() + QStringLiteral(".0"));
}

// ---- ServerProcess ----------------------------------------------------------

ServerProcess::ServerProcess() {
  // A server that switches to another user must be able to enter this directory, which a temporary
  // directory's owner-only mode would prevent.
  if (m_dir.isValid())
    QFile::setPermissions(m_dir.path(), kExecutable | QFile::WriteOwner);
}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::running() const { return m_proc && m_proc->state() != QProcess::NotRunning; }

// Asks the server to end, waits m_stopGraceMs and kills it if it is still running. With no process
// it returns at once, so launch(), the retry loops and the destructor can call it at any point.
// The log files and m_error stay, so describe() still works afterwards.
void ServerProcess::stop() {
  if (!m_proc)
    return;
  if (m_proc->state() != QProcess::NotRunning) {
    // Closing the pipe ends the shell's read; the shell then kills the server, waits for it and
    // exits, and that exit is what the wait below sees. Without the shell, a SIGTERM goes to the
    // server itself.
    if (m_watchStdin)
      m_proc->closeWriteChannel();
    else
      m_proc->terminate();
    if (!m_proc->waitForFinished(m_stopGraceMs)) {
      m_proc->kill();
      m_proc->waitForFinished(3000);
    }
  }
  m_proc.reset();
}

// Starts with the last error and adds up to 3000 bytes from the end of each log that has content.
QString ServerProcess::describe() const {
  QString out = m_error;
  for (const QString &f : m_logFiles) {
    const QString t = tail(f);
    if (!t.isEmpty())
      out += QStringLiteral("\n--- %1:\n%2").arg(QFileInfo(f).fileName(), t);
  }
  return out;
}

// Creates missing directories but sets the mode of the direct parent only: for
// htdocs/basic/secret.txt that is htdocs/basic, not htdocs. For a bare name such as nginx.conf the
// parent is the server directory itself.
bool ServerProcess::writeFile(const QString &relPath, const QByteArray &data, bool executable) {
  const QString path = m_dir.filePath(relPath);
  const QString parent = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(parent))
    return false;
  QFile::setPermissions(parent, kExecutable | QFile::WriteOwner);
  return writeText(path, data, executable ? kExecutable : kReadable);
}

// Gives the server directory and what it contains to the named user, so a server that drops root
// can create its logs and pid file there. Does nothing unless the test runs as root and the user
// exists. Files created later are not covered, so it has to come after the writes.
void ServerProcess::openTo(const char *userName) {
  if (geteuid() != 0)
    return;
  const struct passwd *pw = getpwnam(userName);
  if (!pw)
    return;
  // getpwnam() returns storage that a later lookup may overwrite, so both ids are copied out right
  // away.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  const QByteArray root = QFile::encodeName(m_dir.path());
  if (::chown(root.constData(), uid, gid) != 0)
    return;
  QDirIterator it(m_dir.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QByteArray p = QFile::encodeName(it.next());
    if (::chown(p.constData(), uid, gid) != 0)
      return;
  }
}

// Ends a previous process, starts the new one and waits until its session listens on the listed
// ports. Returns false with m_error set if the program does not start, exits early or leaves a
// port closed.
bool ServerProcess::launch(const QString &program, const QStringList &args,
                           const QList<quint16> &ports, const QString &workDir) {
  stop();
  auto proc = std::make_unique<SessionProcess>();
  proc->deathSignal = !m_watchStdin;
  m_proc = std::move(proc);
  m_proc->setWorkingDirectory(workDir.isEmpty() ? m_dir.path() : workDir);
  const QString out = m_dir.filePath(QStringLiteral("stdout.log"));
  m_proc->setStandardOutputFile(out);
  m_proc->setStandardErrorFile(out);
  // OpenSslServer does not reset the list between attempts; without this check describe() would
  // show stdout.log once per attempt.
  if (!m_logFiles.contains(out))
    m_logFiles.append(out);
  // After "-c" and the script, "sh" becomes $0, and the program with its arguments becomes "$@".
  // They reach the server as separate words, so blanks in a path need no quoting.
  if (m_watchStdin)
    m_proc->start(QStringLiteral("/bin/sh"),
                  QStringList{QStringLiteral("-c"), QString::fromLatin1(kStdinWatch),
                              QStringLiteral("sh"), program} +
                      args);
  else
    m_proc->start(program, args);
  if (!m_proc->waitForStarted(10000)) {
    m_error = program + QStringLiteral(" did not start: ") + m_proc->errorString();
    return false;
  }
  // A server without the watching shell sees the end of its input at once. With the shell the
  // channel has to stay open, because closing it is the signal to stop.
  if (!m_watchStdin)
    m_proc->closeWriteChannel();
  for (quint16 p : ports) {
    // Ports are awaited one after another, and the 20 s begin anew for each. The first one that
    // stays closed ends the launch.
    QDeadlineTimer deadline(20000);
    bool up = false;
    while (!deadline.hasExpired()) {
      // No event loop runs here, so state() alone would go on reporting a dead server as running;
      // waitForFinished(0) lets QProcess notice the exit without blocking.
      if (m_proc->state() == QProcess::NotRunning || m_proc->waitForFinished(0)) {
        m_error = program + QStringLiteral(" exited early (code %1)").arg(m_proc->exitCode());
        return false;
      }
      // The port must be our server's: a port probe alone can reach a
      // server another test started on the same port a moment earlier.
      if (listensInSession(p, m_proc->processId())) {
        up = true;
        break;
      }
      QThread::msleep(30);
    }
    if (!up) {
      // Set before stop(), which leaves m_error alone, so the reason survives for describe().
      m_error = program + QStringLiteral(" did not open port %1").arg(p);
      stop();
      return false;
    }
  }
  return true;
}

// ---- Apache -----------------------------------------------------------------

namespace {

// One line of the htdigest format: user, realm and the MD5 of "user:realm:password" in
// hexadecimal. Since the realm is part of the hash, the same user needs a separate line for each
// realm.
QByteArray digestLine(const QByteArray &user, const QByteArray &realm, const QByteArray &pw) {
  const QByteArray ha1 =
      QCryptographicHash::hash(user + ':' + realm + ':' + pw, QCryptographicHash::Md5).toHex();
  return user + ':' + realm + ':' + ha1 + '\n';
}

// Each name yields both the module symbol and the file: "alias" gives alias_module and
// mod_alias.so. Apache accepts exactly one mpm module, so another one would have to replace
// mpm_prefork.
const char *const kApacheModules[] = {"mpm_prefork", "authz_core",  "authn_core", "authn_file",
                                      "auth_basic",  "auth_digest", "authz_user", "mime",
                                      "cgi",         "alias",       "ssl",        "headers"};

} // namespace

bool Apache::start(const Options &options) {
  writeFile(QStringLiteral("htdocs/index.html"), "<html>apache index</html>\n");
  writeFile(QStringLiteral("htdocs/basic/secret.txt"), "basic secret\n");
  writeFile(QStringLiteral("htdocs/digest/secret.txt"), "digest secret\n");
  // Two parts with a pause between: apache cannot know the length and sends
  // the answer chunked.
  writeFile(QStringLiteral("cgi-bin/chunked.cgi"),
            "#!/bin/sh\n"
            "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
            "i=0; while [ $i -lt 100 ]; do echo \"first part line $i\"; i=$((i+1)); done\n"
            "sleep 0.2\n"
            "i=0; while [ $i -lt 100 ]; do echo \"second part line $i\"; i=$((i+1)); done\n",
            true);
  // Answers with what the server passed on about the request, followed by the body. "head -c"
  // stops after CONTENT_LENGTH bytes, because a CGI script may not count on its input ending where
  // the body ends.
  writeFile(QStringLiteral("cgi-bin/echo.cgi"),
            "#!/bin/sh\n"
            "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
            "echo \"method=$REQUEST_METHOD\"\n"
            "echo \"length=$CONTENT_LENGTH\"\n"
            "echo \"host=$HTTP_HOST\"\n"
            "echo \"uri=$REQUEST_URI\"\n"
            "echo \"body:\"\n"
            "if [ -n \"$CONTENT_LENGTH\" ]; then head -c \"$CONTENT_LENGTH\"; fi\n",
            true);
  // The body "closed" has no line end and is exactly the 6 bytes announced; changing the text
  // means changing the length too.
  writeFile(QStringLiteral("cgi-bin/close.cgi"),
            "#!/bin/sh\n"
            "printf 'Content-Type: text/plain\\r\\nContent-Length: 6\\r\\n"
            "Connection: close\\r\\n\\r\\nclosed'\n",
            true);
  return launchWith(options);
}

// Each entry is the request line followed by the final status, as the CustomLog format below sets
// it, for example "GET / HTTP/1.1 200". A log that cannot be opened gives an empty list.
QStringList Apache::accessLog() const {
  QFile f(m_dir.filePath(QStringLiteral("access.log")));
  if (!f.open(QIODevice::ReadOnly))
    return {};
  return QString::fromLatin1(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Writes the password files once, as they do not depend on ports, then builds a fresh
// configuration for each attempt because the ports are part of it.
bool Apache::launchWith(const Options &options) {
  if (!m_dir.isValid()) {
    m_error = QStringLiteral("no temporary directory");
    return false;
  }
  const QString d = dir();
  const QByteArray dir8 = d.toUtf8();
  QDir().mkpath(d + QStringLiteral("/run"));
  QDir().mkpath(docRoot());

  // Basic: the {SHA} form needs no tool and costs nothing per request;
  // Digest: one line per realm.
  const QByteArray &user = options.user, &pw = options.password;
  // Digest areas that share a realm share one line, since the hash depends on user, realm and
  // password alone. Without a digest area the file is written empty.
  QByteArray digestLines;
  QList<QByteArray> realms;
  for (const Area &a : options.areas)
    if (a.digest && !realms.contains(a.realm)) {
      realms << a.realm;
      digestLines += digestLine(user, a.realm, pw);
    }
  if (!writeFile(QStringLiteral("basic.pw"),
                 user + ":{SHA}" +
                     QCryptographicHash::hash(pw, QCryptographicHash::Sha1).toBase64() + "\n") ||
      !writeFile(QStringLiteral("digest.pw"), digestLines))
    return false;

  const TestCa &ca = TestCa::shared();
  const bool tls = options.tls;
  // Only a server with TLS needs the certificates, so a failed CA does not stop a plain one.
  if (tls && !ca.ok()) {
    m_error = QStringLiteral("test CA: ") + ca.error();
    return false;
  }

  for (int attempt = 0; attempt < 3; ++attempt) {
    port = freeLoopbackPort();
    QList<quint16> ports{port};
    if (tls) {
      // A TLS port chosen by the caller stays the same on every attempt, so a retry helps only if
      // that port has become free meanwhile. The other ports are drawn anew.
      tlsPort = options.tlsPort ? options.tlsPort : freeLoopbackPort();
      expiredPort = freeLoopbackPort();
      wrongHostPort = freeLoopbackPort();
      unknownCaPort = freeLoopbackPort();
      ports << tlsPort << expiredPort << wrongHostPort << unknownCaPort;
    }
    QByteArray conf;
    conf += "ServerRoot \"" + dir8 + "\"\n";
    for (const char *m : kApacheModules) {
      if (!tls && qstrcmp(m, "ssl") == 0)
        continue;
      conf += QByteArray("LoadModule ") + m + "_module /usr/lib/apache2/modules/mod_" + m + ".so\n";
    }
    // Started as root, apache hands requests to children running as www-data, which is why
    // writeFile() makes files readable by everyone. Without root it cannot switch users, so the
    // lines are left out.
    if (geteuid() == 0)
      conf += "User www-data\nGroup www-data\n";
    for (quint16 p : ports)
      conf += "Listen 127.0.0.1:" + QByteArray::number(p) + "\n";
    // The pid file, mutexes and logs lie in the server directory, so several instances can run
    // side by side. Access is first denied for the whole file system, then granted for htdocs here
    // and for cgi-bin below.
    conf += "ServerName 127.0.0.1\n"
            "PidFile \"" +
            dir8 +
            "/run/apache.pid\"\n"
            "DefaultRuntimeDir \"" +
            dir8 +
            "/run\"\n"
            "Mutex file:" +
            dir8 +
            "/run default\n"
            "ErrorLog \"" +
            dir8 +
            "/error.log\"\n"
            "LogLevel warn\n"
            "CustomLog \"" +
            dir8 +
            "/access.log\" \"%r %>s\"\n"
            "TypesConfig /etc/mime.types\n"
            "DocumentRoot \"" +
            dir8 +
            "/htdocs\"\n"
            "KeepAlive On\nMaxKeepAliveRequests 1000\nKeepAliveTimeout 15\n"
            "StartServers 2\nMinSpareServers 1\nMaxSpareServers 4\nMaxRequestWorkers 16\n"
            "<Directory />\n  Require all denied\n</Directory>\n"
            "<Directory \"" +
            dir8 + "/htdocs\">\n  Require all granted\n</Directory>\n";
    // Path, realm and domain go in unescaped, so a quote or line break in them would alter the
    // configuration. An empty digestDomain falls back to the area's path: /digest gives
    // "AuthDigestDomain /digest".
    for (const Area &a : options.areas) {
      conf += "<Location " + a.path + ">\n";
      if (a.digest)
        conf += "  AuthType Digest\n  AuthName \"" + a.realm +
                "\"\n"
                "  AuthDigestProvider file\n  AuthUserFile \"" +
                dir8 +
                "/digest.pw\"\n"
                "  AuthDigestDomain " +
                (a.digestDomain.isEmpty() ? a.path : a.digestDomain) +
                "\n  AuthDigestNonceLifetime " +
                QByteArray::number(options.digestNonceLifetimeSeconds) + "\n";
      else
        conf += "  AuthType Basic\n  AuthName \"" + a.realm +
                "\"\n"
                "  AuthBasicProvider file\n  AuthUserFile \"" +
                dir8 + "/basic.pw\"\n";
      conf += "  Require valid-user\n</Location>\n";
    }
    // The first part is the URL path, the second a path relative to the server directory, such as
    // cgi-bin/echo.cgi.
    for (const auto &script : options.scripts)
      conf += "ScriptAlias " + script.first + " \"" + dir8 + "/" + script.second + "\"\n";
    // Apache normally withholds the Authorization header from scripts; CGIPassAuth lets them see
    // it.
    conf += "<Directory \"" + dir8 +
            "/cgi-bin\">\n  Options +ExecCGI\n  CGIPassAuth On\n"
            "  Require all granted\n</Directory>\n";
    if (tls) {
      // The port alone decides which certificate a client gets. The plain port has no virtual host
      // and is answered by the main server without TLS.
      auto vhost = [&](quint16 p, const TestCa::ServerCert &c) {
        conf += "<VirtualHost 127.0.0.1:" + QByteArray::number(p) +
                ">\n  SSLEngine on\n"
                "  SSLCertificateFile \"" +
                c.certFile.toUtf8() +
                "\"\n"
                "  SSLCertificateKeyFile \"" +
                c.keyFile.toUtf8() + "\"\n</VirtualHost>\n";
      };
      // tlsCert is a pointer to a member of TestCa, so the caller names which certificate the main
      // TLS port presents; the other three ports are fixed.
      vhost(tlsPort, ca.*options.tlsCert);
      vhost(expiredPort, ca.expired);
      vhost(wrongHostPort, ca.wrongHost);
      vhost(unknownCaPort, ca.unknownCa);
    }
    // Comes last and outside the virtual hosts, so a directive that holds a single value can
    // replace the one set above. A mistake in it makes apache exit early on each attempt.
    conf += options.extraConfig;
    if (!writeFile(QStringLiteral("apache.conf"), conf))
      return false;
    // Replaces the list rather than adding to it; launch() then appends stdout.log.
    m_logFiles = QStringList{d + QStringLiteral("/error.log")};
    // In the foreground apache remains the process that was started. If it detached, launch()
    // would see an early exit and stop() would have nothing to end.
    if (launch(QStringLiteral("/usr/sbin/apache2"),
               {QStringLiteral("-f"), d + QStringLiteral("/apache.conf"), QStringLiteral("-d"), d,
                QStringLiteral("-DFOREGROUND")},
               ports))
      return true;
    stop();
  }
  return false;
}

// ---- Nginx ------------------------------------------------------------------

bool Nginx::addPatternFile(const QString &relPath, qint64 size) {
  const QString path = m_dir.filePath(QStringLiteral("htdocs/") + relPath);
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return false;
  // The block can stay uninitialized because the loop fills the n bytes it is about to write. A
  // file of 1.5 MiB takes two rounds, of 1048576 and 524288 bytes; a size of 0 leaves an empty
  // file.
  QByteArray block(1 << 20, Qt::Uninitialized);
  for (qint64 off = 0; off < size;) {
    const int n = int(qMin<qint64>(block.size(), size - off));
    // The byte is derived from its offset in the whole file, not in the block, so a test can check
    // a range knowing only where it starts.
    for (int i = 0; i < n; ++i)
      block[i] = patternByte(off + i);
    if (f.write(block.constData(), n) != n)
      return false;
    off += n;
  }
  f.close();
  return f.setPermissions(kReadable);
}

bool Nginx::start() {
  if (!m_dir.isValid()) {
    m_error = QStringLiteral("no temporary directory");
    return false;
  }
  const QByteArray d = dir().toUtf8();
  // Nginx creates the body, proxy and other directories named below by itself, but not their
  // parent.
  QDir().mkpath(dir() + QStringLiteral("/tmp"));
  writeFile(QStringLiteral("htdocs/index.html"), "<html>nginx index</html>\n");
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = freeLoopbackPort();
    // One process, no privilege change: it reads the files it was given.
    const QByteArray conf =
        "master_process off;\ndaemon off;\nworker_processes 1;\n"
        "error_log \"" +
        d + "/error.log\" warn;\npid \"" + d +
        "/nginx.pid\";\n"
        "events { worker_connections 256; }\n"
        "http {\n  access_log off;\n"
        "  client_body_temp_path \"" +
        d +
        "/tmp/body\";\n"
        "  proxy_temp_path \"" +
        d +
        "/tmp/proxy\";\n"
        "  fastcgi_temp_path \"" +
        d +
        "/tmp/fastcgi\";\n"
        "  uwsgi_temp_path \"" +
        d +
        "/tmp/uwsgi\";\n"
        "  scgi_temp_path \"" +
        d +
        "/tmp/scgi\";\n"
        "  types { text/html html; text/plain txt; application/octet-stream bin; }\n"
        "  default_type application/octet-stream;\n"
        "  sendfile on;\n  keepalive_timeout 30;\n  keepalive_requests 10000;\n"
        "  server {\n    listen 127.0.0.1:" +
        QByteArray::number(port) +
        ";\n"
        "    server_name localhost;\n    root \"" +
        d + "/htdocs\";\n  }\n}\n";
    if (!writeFile(QStringLiteral("nginx.conf"), conf))
      return false;
    m_logFiles = QStringList{dir() + QStringLiteral("/error.log")};
    // "-e" names the log used before the configuration has been read; otherwise nginx would first
    // try its built-in path, which an ordinary user may be unable to write.
    if (launch(QStringLiteral("/usr/sbin/nginx"),
               {QStringLiteral("-p"), dir(), QStringLiteral("-c"),
                dir() + QStringLiteral("/nginx.conf"), QStringLiteral("-e"),
                dir() + QStringLiteral("/error.log")},
               {port}))
      return true;
    stop();
  }
  return false;
}

// ---- Squid ------------------------------------------------------------------

const char *const Squid::kNtlmDomain = "TESTDOMAIN";

// The chosen scheme decides which password file or helper is prepared and which auth_param lines
// go into the configuration. This happens once, before the attempts, since none of it depends on
// the port.
bool Squid::start(Auth auth, const QByteArray &extraConfig) {
  if (!m_dir.isValid()) {
    m_error = QStringLiteral("no temporary directory");
    return false;
  }
  const QByteArray d = dir().toUtf8();
  const QByteArray user = kPeerUser, pw = kPeerPassword;
  QByteArray authConf;
  switch (auth) {
  case Auth::None:
    break;
  case Auth::Basic: {
    // "-b" takes the password from the command line, so there is no prompt; "-c" creates the file
    // and "-m" picks the MD5 form, which basic_ncsa_auth can check.
    const RunResult r = run(QStringLiteral("htpasswd"),
                            {QStringLiteral("-b"), QStringLiteral("-c"), QStringLiteral("-m"),
                             dir() + QStringLiteral("/basic.pw"), QString::fromLatin1(user),
                             QString::fromLatin1(pw)},
                            dir());
    if (!r.ok) {
      m_error = r.text;
      return false;
    }
    authConf = "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + d +
               "/basic.pw\nauth_param basic children 2\n"
               "auth_param basic realm squid basic\n";
    break;
  }
  case Auth::Digest:
    // Without further options digest_file_auth reads plain "user:password" lines and computes the
    // hash for the realm itself.
    if (!writeFile(QStringLiteral("digest.pw"), user + ':' + pw + '\n'))
      return false;
    authConf = "auth_param digest program /usr/lib/squid/digest_file_auth " + d +
               "/digest.pw\nauth_param digest children 2\n"
               "auth_param digest realm squid digest\n";
    break;
  case Auth::Ntlm: {
    // squid's own fake helper sends a malformed challenge; ours sends a sound
    // one and checks the NTLMv2 proof against the password.
    QFile helper(sourceDir() + QStringLiteral("/tests/kit/squid_ntlm_helper.py"));
    // The helper is copied because squid may run as another user, who might not be able to read
    // the source tree; openTo() hands over the copy with the rest of the directory.
    if (!helper.open(QIODevice::ReadOnly) ||
        !writeFile(QStringLiteral("ntlm_helper.py"), helper.readAll(), true)) {
      m_error = QStringLiteral("cannot copy the NTLM helper");
      return false;
    }
    authConf = "auth_param ntlm program /usr/bin/python3 " + d + "/ntlm_helper.py " + user + ' ' +
               pw + ' ' + kNtlmDomain +
               "\nauth_param ntlm children 2\nauth_param ntlm keep_alive on\n";
    break;
  }
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = freeLoopbackPort();
    QByteArray conf = "http_port 127.0.0.1:" + QByteArray::number(port) + "\n" + authConf;
    // Squid applies the first http_access line that matches, so both denials must precede the
    // allowing lines. The proxy thus serves only loopback clients and reaches only loopback
    // targets, whether or not the client has logged in.
    conf += "acl to_loopback dst 127.0.0.0/8\n"
            "acl from_loopback src 127.0.0.0/8\n"
            "http_access deny !from_loopback\n"
            "http_access deny !to_loopback\n";
    if (auth != Auth::None)
      conf += "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n";
    else
      conf += "http_access allow all\n";
    // With caching off, requests go through to the target server. Ports for ICP and HTCP are off
    // so that instances do not collide, and a shutdown lifetime of 0 lets squid end promptly when
    // stop() sends SIGTERM.
    conf += "cache deny all\ncache_mem 8 MB\n"
            "pid_filename " +
            d +
            "/squid.pid\n"
            "cache_log " +
            d +
            "/cache.log\n"
            "access_log stdio:" +
            d +
            "/access.log\n"
            "cache_store_log none\n"
            "coredump_dir " +
            d +
            "\n"
            "netdb_filename none\n"
            "dns_nameservers 127.0.0.1\n"
            "hosts_file /etc/hosts\n"
            "icp_port 0\nhtcp_port 0\n"
            "pinger_enable off\n"
            "shutdown_lifetime 0 seconds\n"
            "logfile_rotate 0\n"
            "max_filedescriptors 1024\n"
            "visible_hostname tolvar-test-proxy\n"
            "forwarded_for delete\n"
            "via off\n";
    if (geteuid() == 0)
      conf += "cache_effective_user proxy\ncache_effective_group proxy\n";
    // Follows a rule that already matches every request, so http_access lines given here have no
    // effect; other settings do.
    conf += extraConfig;
    if (!writeFile(QStringLiteral("squid.conf"), conf))
      return false;
    // Has to stand between the last write and the launch: as the proxy user, squid must create its
    // pid file and logs in this directory.
    openTo("proxy");
    m_logFiles = QStringList{dir() + QStringLiteral("/cache.log")};
    // "-N" keeps squid from going into the background, so the started process is the one that
    // launch() watches.
    if (launch(QStringLiteral("/usr/sbin/squid"),
               {QStringLiteral("-N"), QStringLiteral("-f"), dir() + QStringLiteral("/squid.conf")},
               {port}))
      return true;
    stop();
  }
  return false;
}

// ---- Lighttpd ---------------------------------------------------------------

bool Lighttpd::start(const QByteArray &digestAlgorithms) {
  if (!m_dir.isValid()) {
    m_error = QStringLiteral("no temporary directory");
    return false;
  }
  const QByteArray d = dir().toUtf8();
  // The plain backend keeps the password itself, so every algorithm works.
  if (!writeFile(QStringLiteral("users"), QByteArray(kPeerUser) + ':' + kPeerPassword + '\n') ||
      !writeFile(QStringLiteral("htdocs/digest/secret.txt"), "lighttpd secret\n"))
    return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = freeLoopbackPort();
    // Only paths under /digest/ ask for a login. The algorithms are inserted as given and use
    // lighttpd's own form, in which a bar separates several names, as in "MD5|SHA-256".
    const QByteArray conf = "server.document-root = \"" + d +
                            "/htdocs\"\n"
                            "server.bind = \"127.0.0.1\"\n"
                            "server.port = " +
                            QByteArray::number(port) +
                            "\n"
                            "server.errorlog = \"" +
                            d +
                            "/error.log\"\n"
                            "server.modules = (\"mod_auth\", \"mod_authn_file\")\n"
                            "mimetype.assign = (\".txt\" => \"text/plain\")\n"
                            "auth.backend = \"plain\"\n"
                            "auth.backend.plain.userfile = \"" +
                            d +
                            "/users\"\n"
                            "auth.require = (\"/digest/\" => (\"method\" => \"digest\", "
                            "\"realm\" => \"lighttpd digest\", \"require\" => \"valid-user\", "
                            "\"algorithm\" => \"" +
                            digestAlgorithms + "\"))\n";
    if (!writeFile(QStringLiteral("lighttpd.conf"), conf))
      return false;
    m_logFiles = QStringList{dir() + QStringLiteral("/error.log")};
    // "-D" keeps lighttpd in the foreground, as launch() requires.
    if (launch(
            QStringLiteral("/usr/sbin/lighttpd"),
            {QStringLiteral("-D"), QStringLiteral("-f"), dir() + QStringLiteral("/lighttpd.conf")},
            {port}))
      return true;
    stop();
  }
  return false;
}

// ---- OpenSslServer ----------------------------------------------------------

bool OpenSslServer::start(const TestCa::ServerCert &cert) {
  if (!m_dir.isValid()) {
    m_error = QStringLiteral("no temporary directory");
    return false;
  }
  // The directory must exist before launch(), since it becomes the working directory and the
  // process could not start without it.
  QDir().mkpath(docRoot());
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = freeLoopbackPort();
    // "-WWW" serves files relative to the working directory, hence docRoot() as the last argument.
    // The certificate and key therefore need absolute paths, as makeCert() stores them when the
    // directory path is absolute.
    if (launch(QStringLiteral("openssl"),
               {QStringLiteral("s_server"), QStringLiteral("-accept"),
                QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-cert"), cert.certFile,
                QStringLiteral("-key"), cert.keyFile, QStringLiteral("-WWW"),
                QStringLiteral("-quiet")},
               {port}, docRoot()))
      return true;
    stop();
  }
  return false;
}

} // namespace kit
