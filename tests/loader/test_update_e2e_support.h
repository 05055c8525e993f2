#pragma once

// The built loader as a process against our file-server peer, for the update
// tests and the full-update benchmark. The loader always reaches the file
// server on port 5798, so each test process first moves into a network
// namespace of its own, where that port on 127.0.0.1 is free and private.
// Needs no gtest: the benchmark uses it too.

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>

#include "tests/kit/child_keyboard.h"
#include "tests/kit/exec_env.h"
#include "tests/kit/file_text.h"
#include "tests/kit/peer_hold.h"

#include <fcntl.h>
#include <functional>
#include <linux/input.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace e2e {

inline QString buildDir() {
  const QString d = qEnvironmentVariable("TOLVAR_BUILD_DIR");
#ifdef TOLVAR_BUILD_DIR
  return d.isEmpty() ? QStringLiteral(TOLVAR_BUILD_DIR) : d;
#else
  return d;
#endif
}

inline bool run(const QString &program, const QStringList &args, QByteArray *output = nullptr,
                int timeoutMs = 120000) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  const bool ok =
      p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  if (output)
    *output = p.readAll();
  return ok;
}

inline bool sh(const QString &dir, const QString &script, QByteArray *output = nullptr) {
  return run(QStringLiteral("/bin/sh"),
             {QStringLiteral("-ec"), QStringLiteral("cd \"$0\" && ") + script, dir}, output);
}

// A network namespace of this process with loopback up; once per process.
// Empty on success, else why not.
inline QString enterPrivateNetwork() {
  static const QString result = [] {
    if (::unshare(CLONE_NEWNET) != 0)
      return QStringLiteral("no private network namespace (needs root and unshare)");
    if (!run(QStringLiteral("ip"), {"link", "set", "lo", "up"}))
      return QStringLiteral("loopback of the private network namespace does not come up");
    return QString();
  }();
  return result;
}

// A mount namespace of this process whose mounts vanish with it.
inline QString enterPrivateMounts() {
  static const QString result = [] {
    if (::unshare(CLONE_NEWNS) != 0)
      return QStringLiteral("no private mount namespace (needs root)");
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return QStringLiteral("mounts cannot be made private");
    return QString();
  }();
  return result;
}

// Writes `tag` into a copy of the built loader at `copy`; `output` gets what
// the tool said.
inline bool tagLoaderCopy(const QString &copy, const QString &tag, QByteArray *output = nullptr) {
  return run(buildDir() + QStringLiteral("/tools/tagtool"),
             {buildDir() + QStringLiteral("/tolvarloader"), copy, tag}, output);
}

// The tag marker, "XTOLVAR" and 43 'X', made at run time.
inline QByteArray tagMarker() {
  QByteArray m(50, 'X');
  return m.replace(1, 6, "TOLVAR");
}

// Writes `tag` and its NUL over the marker of a copy of the built loader,
// without the tool's checks: a tag the tool refuses, as a copy may carry it.
inline bool tagLoaderCopyUnchecked(const QString &copy, const QByteArray &tag) {
  QByteArray image = kit::readFile(buildDir() + QStringLiteral("/tolvarloader"));
  const int at = image.indexOf(tagMarker());
  if (at < 0 || tag.size() > 246)
    return false;
  image.replace(at, tag.size() + 1, QByteArray(tag.constData(), tag.size() + 1));
  QFile::remove(copy);
  QFile f(copy);
  return f.open(QIODevice::WriteOnly) && f.write(image) == image.size() &&
         f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                          QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                          QFileDevice::ExeOther);
}

// A child's environment with its own HOME and XDG config places below root
// (system settings in root/etc-xdg) and no display.
inline QProcessEnvironment scratchEnvironment(const QString &root) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/home/.config"));
  env.insert(QStringLiteral("XDG_CONFIG_DIRS"), root + QStringLiteral("/etc-xdg"));
  return env;
}

using kit::readFile;

inline bool writeFile(const QString &path, const QByteArray &data) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

inline bool waitFor(const std::function<bool()> &pred, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > timeoutMs)
      return false;
    QThread::msleep(10);
  }
  return true;
}

// Our file-server peer on 127.0.0.1:5798 serving root, with a request log and
// a fault file that it reads for every connection.
class Peer {
public:
  bool start(const QString &root, const QString &scratch) {
    root_ = root;
    log_ = scratch + QStringLiteral("/peer.log");
    control_ = scratch + QStringLiteral("/peer.control");
    writeFile(control_, QByteArray());
    p_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p_.start(buildDir() + QStringLiteral("/tests/peers/fssrv_peer"),
             {"--root", root, "--port", "5798", "--log", log_, "--control", control_});
    if (!p_.waitForStarted(5000))
      return false;
    QByteArray line;
    QElapsedTimer t;
    t.start();
    while (!line.contains('\n') && t.elapsed() < 5000 && p_.waitForReadyRead(5000))
      line += p_.readAllStandardOutput();
    return line.trimmed() == "5798";
  }
  ~Peer() { stop(); }
  // The server is down: a connection to its port is refused.
  void stop() {
    p_.kill();
    p_.waitForFinished(2000);
  }
  void faults(const QByteArray &lines) { writeFile(control_, lines); }
  // Holds the gets of `name` after `atByte` of its bytes (kit/peer_hold.h);
  // the control file gets the hold and `moreFaults`, which apply to `name`
  // only.
  kit::PeerHold hold(const QByteArray &name, qint64 atByte = 0,
                     const QByteArray &moreFaults = QByteArray()) {
    kit::PeerHold h(log_, QFileInfo(control_).absolutePath(), name, atByte);
    faults(h.controlLines() + moreFaults);
    return h;
  }
  void clearLog() { QFile::remove(log_); }
  // Names of the files fetched ("403 dir name" requests), in order.
  QList<QByteArray> fetched() const {
    QList<QByteArray> out;
    for (const QByteArray &l : readFile(log_).split('\n'))
      if (l.startsWith("request 403 "))
        out << l.mid(12).split(' ').value(1);
    return out;
  }

  // Bytes sent on each connection that has ended, in order.
  QList<qint64> sent() const {
    QList<qint64> out;
    for (const QByteArray &l : readFile(log_).split('\n'))
      if (l.startsWith("sent "))
        out << l.mid(5).toLongLong();
    return out;
  }
  // The most sent on one connection, once `connections` have ended (a few
  // seconds at most); -1 when they did not.
  qint64 mostSent(int connections) const {
    if (!waitFor([&] { return sent().size() >= connections; }, 5000))
      return -1;
    qint64 most = 0;
    for (qint64 n : sent())
      most = qMax(most, n);
    return most;
  }

private:
  QString root_, log_, control_;
  QProcess p_;
};

using Keyboard = kit::ChildKeyboard;

// What the fake viewer recorded about its start.
struct ViewerStart {
  bool started = false;
  QStringList args;
  QString cwd;
  QString tag;
  QByteArray version; // Resources/version of the bundle it ran from
  qint64 pid = 0;
};

// True when pid has ended (a zombie that nobody reaps counts as ended).
inline bool processGone(qint64 pid) {
  const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
  const int close = stat.lastIndexOf(')');
  return close < 0 || stat.mid(close + 2, 1) == "Z";
}

// Waits until the viewer of a record has ended: a start of the loader that
// meets it still running leaves its tree alone and installs nothing.
inline bool viewerEnded(const ViewerStart &v, int timeoutMs = 20000) {
  return !v.started || v.pid <= 0 || waitFor([&] { return processGone(v.pid); }, timeoutMs);
}

inline ViewerStart readViewerRecord(const QString &path) {
  ViewerStart v;
  const QJsonObject o = QJsonDocument::fromJson(readFile(path)).object();
  if (o.isEmpty())
    return v;
  v.started = true;
  for (const auto &a : o.value("args").toArray())
    v.args << a.toString();
  v.cwd = o.value("cwd").toString();
  v.tag = o.value("tag").toString();
  v.version = o.value("version").toString().toUtf8();
  v.pid = o.value("pid").toVariant().toLongLong();
  return v;
}

struct LoaderRun {
  bool finished = false;
  int exitCode = -1;
  QByteArray output; // stdout and stderr
  ViewerStart viewer;
  qint64 wallMs = 0;
  long peakRssKb = 0; // of the loader and every process it waited for
  QString describe() const {
    return QStringLiteral("finished %1, exit %2, output:\n%3")
        .arg(finished)
        .arg(exitCode)
        .arg(QString::fromUtf8(output.right(3000)));
  }
};

using kit::ExecEnv;

// Starts `loader` (a tagged copy) with env, waits until it ends and, when
// a launch is expected, for the fake viewer's record and the viewer's end
// (unless it was told to stay with FAKE_VIEWER_STAY). `whileRunning` is polled
// with the loader's pid until it returns true. With a keyboard, `key` is
// pressed every 100 ms while the loader runs (boxes answered that way).
inline LoaderRun runLoader(const QString &loader, const QStringList &args, QProcessEnvironment env,
                           const QString &record, bool expectLaunch,
                           const std::function<bool(qint64 pid)> &whileRunning = {},
                           Keyboard *keyboard = nullptr, Keyboard::Key key = Keyboard::Return,
                           int timeoutMs = 60000) {
  LoaderRun r;
  QFile::remove(record);
  env.insert(QStringLiteral("FAKE_VIEWER_RECORD"), record);
  if (keyboard) {
    keyboard->drain();
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), keyboard->pluginSetting());
  }
  const QString out = record + QStringLiteral(".out");
  QElapsedTimer t;
  t.start();
  // fork and wait4 by hand: the rusage of the loader's own wait tells its
  // peak memory together with the tar processes it ran.
  ExecEnv envp(env);
  std::vector<QByteArray> argBytes;
  argBytes.push_back(QFile::encodeName(loader));
  for (const QString &a : args)
    argBytes.push_back(a.toUtf8());
  std::vector<char *> argv;
  for (auto &a : argBytes)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const QByteArray outPath = QFile::encodeName(out);
  const pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = ::open("/dev/null", O_RDONLY);
    if (fd < 0 || null < 0)
      _exit(126);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0)
    return r;
  int status = 0;
  struct rusage ru {};
  bool polling = bool(whileRunning);
  qint64 lastPress = 0;
  for (;;) {
    const pid_t w = wait4(pid, &status, WNOHANG, &ru);
    if (w == pid)
      break;
    if (polling && whileRunning(pid))
      polling = false;
    if (keyboard && t.elapsed() - lastPress >= 100) {
      keyboard->press(key);
      lastPress = t.elapsed();
    }
    if (t.elapsed() > timeoutMs) {
      ::kill(pid, SIGKILL);
      wait4(pid, &status, 0, &ru);
      r.output = readFile(out);
      r.output += "\n[killed after the time-out]";
      return r;
    }
    QThread::usleep(polling ? 1000 : 5000);
  }
  r.wallMs = t.elapsed();
  r.peakRssKb = ru.ru_maxrss;
  r.finished = WIFEXITED(status);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (expectLaunch)
    waitFor([&] { return QFile::exists(record); }, 10000);
  r.viewer = readViewerRecord(record);
  r.output = readFile(out);
  if (!env.contains(QStringLiteral("FAKE_VIEWER_STAY")) && !viewerEnded(r.viewer))
    r.output += "\n[the viewer did not end]";
  return r;
}

// Pids of the children of pid whose command line holds every word.
inline QList<qint64> childrenWith(qint64 pid, const QList<QByteArray> &words) {
  QList<qint64> out;
  const QStringList procs = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
  for (const QString &name : procs) {
    bool numeric = false;
    const qint64 child = name.toLongLong(&numeric);
    if (!numeric)
      continue;
    // "pid (comm) state ppid ...": the name may hold blanks, so after the ')'.
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(child));
    const int close = stat.lastIndexOf(')');
    if (close < 0 || stat.mid(close + 2).split(' ').value(1).toLongLong() != pid)
      continue;
    QList<QByteArray> cmd = readFile(QStringLiteral("/proc/%1/cmdline").arg(child)).split('\0');
    if (!cmd.isEmpty()) // the program as a bare name
      cmd[0] = cmd[0].mid(cmd[0].lastIndexOf('/') + 1);
    bool all = true;
    for (const QByteArray &w : words)
      all = all && cmd.contains(w);
    if (all)
      out << child;
  }
  return out;
}

// Pids of the live processes whose command line mentions `text` (tar names
// its staging folder with -C).
inline QList<qint64> processesMentioning(const QByteArray &text) {
  QList<qint64> out;
  for (const QString &name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool numeric = false;
    const qint64 pid = name.toLongLong(&numeric);
    if (!numeric)
      continue;
    const QByteArray cmd = readFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (cmd.contains(text) && !processGone(pid))
      out << pid;
  }
  return out;
}

} // namespace e2e
