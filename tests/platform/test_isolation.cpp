// Every test program runs apart from the machine it runs on
// (tests/kit/machine_isolation.h): these hold for the program itself, its
// children and the loader they start.

#include "tests/kit/child_process.h"
#include "tests/kit/machine_isolation.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// "net:[4026531840]": the namespace's kind and inode.
std::string nsOf(const std::string &pid, const char *kind) {
  char target[64] = {};
  const std::string link = "/proc/" + pid + "/ns/" + kind;
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, n) : std::string();
}

// The namespaces are not those of whoever started the program (ctest, a
// shell): a site's settings file and a server on the machine's loopback are
// out of reach.
TEST(Isolation, TestProgramRunsInMountAndNetworkNamespacesOfItsOwn) {
  const std::string parent = std::to_string(::getppid());
  for (const char *kind : {"mnt", "net"}) {
    const std::string mine = nsOf("self", kind);
    ASSERT_FALSE(mine.empty()) << kind;
    EXPECT_NE(mine, nsOf(parent, kind)) << kind;
  }
}

// /etc/xdg, which the loader reads whatever XDG_CONFIG_DIRS says, is empty
// and stays the program's own: a child sees the same empty folder.
TEST(Isolation, SystemSettingsFolderIsEmpty) {
  QDir xdg(QStringLiteral("/etc/xdg"));
  if (xdg.exists()) {
    EXPECT_EQ(xdg.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                  .join(' ')
                  .toStdString(),
              "");
  }
  QProcess ls;
  ls.start(QStringLiteral("/bin/sh"),
           {QStringLiteral("-c"), QStringLiteral("ls -A /etc/xdg 2>/dev/null; echo end")});
  ASSERT_TRUE(ls.waitForFinished(10000));
  EXPECT_EQ(ls.readAllStandardOutput().toStdString(), "end\n");
}

// The network is a loopback of its own, up: 127.0.0.1 reaches only servers
// the tests start.
TEST(Isolation, NetworkIsALoopbackOfItsOwn) {
  QStringList names;
  for (const QNetworkInterface &i : QNetworkInterface::allInterfaces()) {
    names << i.name();
    if (i.name() == QLatin1String("lo")) {
      EXPECT_TRUE(i.flags() & QNetworkInterface::IsUp);
    }
  }
  EXPECT_EQ(names.join(' ').toStdString(), "lo");
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, server.serverPort());
  EXPECT_TRUE(client.waitForConnected(5000));
}

const char kOrdinaryUserVar[] = "TOLVAR_ISOLATION_AS_NOBODY";

// An ordinary user gets the same through a user namespace that maps it to
// itself: its ids stay, and it holds no capability there, so its own
// read-only files stay read-only as the permission tests expect.
TEST(Isolation, OrdinaryUserKeepsItsIdsAndGainsNoCapability) {
  if (qEnvironmentVariableIsSet(kOrdinaryUserVar)) {
    EXPECT_EQ(::getuid(), 65534u);
    EXPECT_EQ(::getgid(), 65534u);
    QFile status(QStringLiteral("/proc/self/status"));
    ASSERT_TRUE(status.open(QIODevice::ReadOnly));
    const QByteArray text = status.readAll();
    EXPECT_TRUE(text.contains("\nCapEff:\t0000000000000000\n")) << text.constData();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray file = QFile::encodeName(dir.filePath(QStringLiteral("read-only")));
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_LT(::open(file.constData(), O_WRONLY | O_CLOEXEC), 0);
    return;
  }
  if (::getuid() != 0)
    GTEST_SKIP() << "starts itself as nobody, which needs root";
  // A fresh start as nobody, not inheriting this program's namespaces.
  kit::ChildOptions o;
  o.env.remove(QLatin1String(kit::kIsolatedVar));
  o.env.insert(QLatin1String(kOrdinaryUserVar), QStringLiteral("1"));
  o.env.insert(QStringLiteral("TMPDIR"), QStringLiteral("/tmp"));
  o.workDir = QStringLiteral("/");
  o.args = QStringList{"--reuid=65534",
                       "--regid=65534",
                       "--clear-groups",
                       "--",
                       QCoreApplication::applicationFilePath(),
                       "--gtest_filter=Isolation.*"};
  const kit::ChildResult r = kit::runChild(QStringLiteral("setpriv"), o);
  ASSERT_TRUE(r.exitedWith(0)) << r.describe().toStdString() << r.out.toStdString();
  EXPECT_TRUE(r.out.contains("[  PASSED  ] 4 tests")) << r.out.toStdString();
}

} // namespace
