/*
 * Checks where the credential store keeps secrets: in process memory when there is no usable
 * session bus or libsecret cannot be loaded, and in the secret service otherwise. The two
 * in-session tests skip themselves unless an environment variable is set. The last test sets it
 * and starts this same executable again, once for each of them, inside a private D-Bus session
 * with an unlocked keyring daemon. The store's state belongs to the whole process, so the tests
 * call reset() after changing the bus address or to drop what the process remembers.
 */
#include "platform/credential_store.h"
#include "tests/kit/child_process.h"
#include "tests/kit/scratch_home.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Sets (or unsets, for a null value) the session bus address for one test.
class BusScope {
public:
  explicit BusScope(const QByteArray &address) : saved_(qgetenv("DBUS_SESSION_BUS_ADDRESS")) {
    if (address.isNull())
      qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
      qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    // Must follow the change of the variable, so that the store starts afresh under the new
    // address and not the old one.
    credstore::reset();
  }
  ~BusScope() {
    if (saved_.isNull())
      qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
      qputenv("DBUS_SESSION_BUS_ADDRESS", saved_);
    credstore::reset();
  }

private:
  // Null means that the variable was not set at all; the destructor then removes it again instead
  // of leaving it set but empty.
  QByteArray saved_;
};

TEST(CredentialStore, WithoutSessionSecretsLiveInMemoryOnly) {
  kit::ScratchHome home;
  // Two ways to have no session: no address at all, and an address whose socket does not exist.
  struct Case {
    QByteArray bus;
  } cases[] = {{QByteArray()}, {"unix:path=/nonexistent/bus-socket"}};
  for (const Case &c : cases) {
    BusScope bus(c.bus);
    EXPECT_EQ(credstore::backend(), credstore::Backend::Memory) << c.bus.data();
    // A failed lookup must leave the caller's string as it was, hence the marker value.
    QString s = "untouched";
    EXPECT_FALSE(credstore::lookup("svc", "acct", &s));
    EXPECT_EQ(s, "untouched");
    EXPECT_TRUE(credstore::store("svc", "acct", "Mem-Secret-1"));
    EXPECT_TRUE(credstore::store("svc", "other", "Mem-Secret-2"));
    ASSERT_TRUE(credstore::lookup("svc", "acct", &s));
    EXPECT_EQ(s, "Mem-Secret-1");
    EXPECT_TRUE(credstore::remove("svc", "acct"));
    EXPECT_FALSE(credstore::lookup("svc", "acct", &s));
    EXPECT_TRUE(credstore::lookup("svc", "other", &s));
    // "other" was still found one line earlier, so its absence afterwards is the work of reset()
    // alone.
    credstore::reset();
    EXPECT_FALSE(credstore::lookup("svc", "other", &s));
  }
  // Nothing was written anywhere in the scratch home.
  QDirIterator it(home.root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QString f = it.next();
    // The common prefix finds either secret, "Mem-Secret-1" or "Mem-Secret-2".
    EXPECT_FALSE(kit::ScratchHome::readFile(f).contains("Mem-Secret")) << f.toStdString();
  }
}

// Runs inside the private session that the test below starts.
TEST(CredentialStoreSecretService, InSession) {
  if (qEnvironmentVariableIsEmpty("TOLVAR_SECRET_SERVICE_CHILD"))
    GTEST_SKIP() << "runs only inside the private D-Bus session of the test below";
  credstore::reset();
  ASSERT_EQ(credstore::backend(), credstore::Backend::SecretService);
  ASSERT_TRUE(credstore::store("TolvarViewer", "proxy_password", "Keyring-Secret-42"));
  credstore::reset(); // forget the process copy: the value must come from the service
  QString s;
  ASSERT_TRUE(credstore::lookup("TolvarViewer", "proxy_password", &s));
  EXPECT_EQ(s, "Keyring-Secret-42");
  EXPECT_FALSE(credstore::lookup("TolvarViewer", "other", &s));
  // Storing under an existing service and account replaces the value: 43 must come back, not 42.
  EXPECT_TRUE(credstore::store("TolvarViewer", "proxy_password", "Keyring-Secret-43"));
  ASSERT_TRUE(credstore::lookup("TolvarViewer", "proxy_password", &s));
  EXPECT_EQ(s, "Keyring-Secret-43");
  EXPECT_TRUE(credstore::remove("TolvarViewer", "proxy_password"));
  // Without this reset the failed lookup could merely show that the process copy is gone; now the
  // service itself must no longer have the value.
  credstore::reset();
  EXPECT_FALSE(credstore::lookup("TolvarViewer", "proxy_password", &s));
  // The keyring files hold no clear text.
  QDirIterator it(qEnvironmentVariable("HOME"), QDir::Files | QDir::Hidden,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QString f = it.next();
    EXPECT_FALSE(kit::ScratchHome::readFile(f).contains("Keyring-Secret")) << f.toStdString();
  }
}

// Runs inside the private session too, where libsecret cannot be loaded: the
// service answers, but the secrets stay in this process.
TEST(CredentialStoreSecretService, InSessionWithoutLibrary) {
  if (qEnvironmentVariableIsEmpty("TOLVAR_SECRET_SERVICE_CHILD"))
    GTEST_SKIP() << "runs only inside the private D-Bus session of the test below";
  credstore::reset();
  ASSERT_EQ(credstore::backend(), credstore::Backend::Memory);
  EXPECT_TRUE(credstore::store("TolvarViewer", "proxy_password", "Keyring-Secret-44"));
  QString s;
  ASSERT_TRUE(credstore::lookup("TolvarViewer", "proxy_password", &s));
  EXPECT_EQ(s, "Keyring-Secret-44");
  // Memory was the only place that held the secret, so after the reset it cannot be found, unlike
  // in InSession, where it comes back from the service.
  credstore::reset();
  EXPECT_FALSE(credstore::lookup("TolvarViewer", "proxy_password", &s));
}

TEST(CredentialStoreSecretService, RealKeyringDaemon) {
  const QString session = QStandardPaths::findExecutable("dbus-run-session");
  const QString keyring = QStandardPaths::findExecutable("gnome-keyring-daemon");
  if (session.isEmpty() || keyring.isEmpty())
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  // A file by libsecret's name that is no library hides the real one from
  // the loader (only the test process sees it, not the keyring daemon).
  QTemporaryDir libs;
  ASSERT_TRUE(libs.isValid());
  {
    // The inner scope closes the file, so its text is written out before a child tries to load it.
    QFile broken(libs.filePath("libsecret-1.so.0"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write("not a library\n");
  }
  struct Case {
    const char *test;
    QString libraryPath;
  } cases[] = {{"InSession", QString()}, {"InSessionWithoutLibrary", libs.path()}};
  for (const Case &c : cases) {
    kit::ScratchHome home;
    kit::ChildOptions o;
    o.env = home.childEnvironment();
    // The child's bus address must come from dbus-run-session, not from the session the tests were
    // started in.
    o.env.remove("DBUS_SESSION_BUS_ADDRESS");
    o.env.insert("TOLVAR_SECRET_SERVICE_CHILD", "1");
    // Passed under a name the dynamic loader does not know; the shell copies it to LD_LIBRARY_PATH
    // just for the final exec, after the daemon has started with the normal search path.
    o.env.insert("TOLVAR_CHILD_LIBRARY_PATH", c.libraryPath);
    o.timeoutMs = 60000;
    // After the script, sh takes its arguments from $0 on: $0 is this executable, $1 the keyring
    // daemon and $2 the test name. The daemon reads the unlock password from the pipe. For the
    // first case the filter becomes CredentialStoreSecretService.InSession. Because of exec the
    // test program replaces the shell, so its exit status is the one handed back.
    o.args = QStringList{"--",
                         "sh",
                         "-c",
                         "printf testpw | \"$1\" --unlock --components=secrets --daemonize "
                         ">/dev/null && LD_LIBRARY_PATH=$TOLVAR_CHILD_LIBRARY_PATH "
                         "exec \"$0\" --gtest_filter=CredentialStoreSecretService.\"$2\"",
                         QCoreApplication::applicationFilePath(),
                         keyring,
                         c.test};
    kit::ChildResult r = kit::runChild(session, o);
    ASSERT_TRUE(r.exitedWith(0)) << c.test << r.describe().toStdString() << r.out.toStdString();
    // Exit status 0 is not enough: a filter that matches nothing and a skipped test end with 0
    // too. The count shows that the one test really ran.
    EXPECT_TRUE(r.out.contains("[  PASSED  ] 1 test")) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains("SKIPPED")) << r.out.toStdString();
  }
}

} // namespace
