// Stands in for the viewer: records its arguments, working directory, the
// text of its tag area, the bundle version it runs from (Resources/version)
// and how it was started (environment, open descriptors, session, parent,
// SIGPIPE) as JSON into $FAKE_VIEWER_RECORD, or into "<executable>.record"
// next to itself, then exits. With $FAKE_VIEWER_HOLD it
// first waits (at most 20 s) until that file exists. With
// $FAKE_VIEWER_SCRIBBLE it writes into its own bundle first, as a viewer
// does with its logs and preferences: Resources/log grows, Resources/prefs
// is rewritten shorter, Resources/scratch is deleted and a new file added.
// With $FAKE_VIEWER_STAY it stays open after its record, as a viewer the
// user keeps working in, until that file exists (at most 120 s). With
// $FAKE_VIEWER_UNDUMPABLE it first makes itself non-dumpable, as a program
// with file capabilities is: its own user may then not read its executable
// link or its maps.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QThread>

#include <csignal>
#include <dirent.h>
#include <sys/prctl.h>
#include <unistd.h>

extern char **environ;

// Written over by the loader like the real viewer's area; never const, so the
// bytes are read from the file, not from what the compiler knew.
extern "C" {
__attribute__((used)) char fake_viewer_tag_area[247] =
    "XTOLVARXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
    "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
    "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
}

int main(int argc, char **argv) {
  if (::getenv("FAKE_VIEWER_UNDUMPABLE"))
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Arguments as given, before Qt takes any of them.
  QJsonArray args;
  for (int i = 1; i < argc; ++i)
    args.append(QString::fromUtf8(argv[i]));
  // How it was started, before Qt opens or changes anything.
  QJsonArray env, fds;
  for (char **e = environ; *e; ++e)
    env.append(QString::fromLocal8Bit(*e));
  if (DIR *d = ::opendir("/proc/self/fd")) {
    while (const dirent *e = ::readdir(d))
      if (e->d_name[0] != '.' && atoi(e->d_name) != ::dirfd(d))
        fds.append(atoi(e->d_name));
    ::closedir(d);
  }
  struct sigaction sigpipe {};
  ::sigaction(SIGPIPE, nullptr, &sigpipe);
  QJsonObject o;
  o["env"] = env;
  o["fds"] = fds;
  o["pid"] = qint64(::getpid());
  o["sid"] = qint64(::getsid(0));
  o["sigpipeIgnored"] = sigpipe.sa_handler == SIG_IGN;
  sigset_t blocked;
  QJsonArray blockedList;
  if (::sigprocmask(SIG_BLOCK, nullptr, &blocked) == 0)
    for (int sig = 1; sig < NSIG; ++sig)
      if (sigismember(&blocked, sig) == 1)
        blockedList.append(sig);
  o["blocked"] = blockedList;
  if (const char *hold = ::getenv("FAKE_VIEWER_HOLD")) {
    for (int i = 0; i < 2000 && ::access(hold, F_OK) != 0; ++i)
      QThread::msleep(10);
  }
  o["ppid"] = qint64(::getppid());
  QCoreApplication app(argc, argv);
  char *area = fake_viewer_tag_area;
  asm volatile("" : "+r"(area)::"memory");
  if (qEnvironmentVariableIsSet("FAKE_VIEWER_SCRIBBLE")) {
    const QString res = QCoreApplication::applicationDirPath() + "/../Resources/";
    QFile log(res + "log");
    if (log.open(QIODevice::Append))
      log.write("one more line\n");
    log.close();
    QFile prefs(res + "prefs");
    if (prefs.open(QIODevice::ReadOnly)) {
      const QByteArray old = prefs.readAll();
      prefs.close();
      if (prefs.open(QIODevice::WriteOnly | QIODevice::Truncate))
        prefs.write(old.left(old.size() / 2));
    }
    QFile::remove(res + "scratch");
    QFile added(res + QStringLiteral("added-%1").arg(::getpid()));
    if (added.open(QIODevice::WriteOnly))
      added.write("new");
  }
  o["args"] = args;
  o["cwd"] = QDir::currentPath();
  {
    // The tree this process runs from, also once a swap has moved it.
    QFile version(QCoreApplication::applicationDirPath() + "/../Resources/version");
    if (version.open(QIODevice::ReadOnly))
      o["version"] = QString::fromUtf8(version.readAll());
  }
  o["tag"] = QString::fromLatin1(area);
  QString path = qEnvironmentVariable("FAKE_VIEWER_RECORD");
  if (path.isEmpty())
    path = QCoreApplication::applicationFilePath() + ".record";
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly))
    return 2;
  out.write(QJsonDocument(o).toJson());
  if (!out.commit())
    return 2;
  if (const char *stay = ::getenv("FAKE_VIEWER_STAY")) {
    for (int i = 0; i < 12000 && ::access(stay, F_OK) != 0; ++i)
      QThread::msleep(10);
  }
  return 0;
}
