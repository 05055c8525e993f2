// The shared test kit itself: the answerer must fail a test instead of
// hanging it, the child runner must tell a signal from an exit code, and the
// scratch home must really move QSettings.
#include "tests/kit/child_process.h"
#include "tests/kit/modal_answerer.h"
#include "tests/kit/scratch_home.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QVBoxLayout>
#include <csignal>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

// Checks the kit's three helpers against real message boxes, real /bin/sh children and real
// settings files. In the box tests the expectations are queued before exec() or a static
// QMessageBox call blocks, because the answer has to come while the box runs its own event loop.
// Where the answerer itself should fail a test, EXPECT_NONFATAL_FAILURE catches that failure and
// demands its text. The scratch home test works by scopes: what is moved inside the block must be
// back once the block ends.
TEST(ModalAnswerer, PressesTheNamedButtonsOfASequence) {
  kit::ModalAnswerer answer;
  answer.expect("first", QMessageBox::No).expect("second", "&Retry");
  EXPECT_EQ(QMessageBox::question(nullptr, "t1", "first", QMessageBox::Yes | QMessageBox::No),
            QMessageBox::No);
  QMessageBox box(QMessageBox::Warning, "t2", "second", QMessageBox::Ok | QMessageBox::Retry);
  EXPECT_EQ(box.exec(), QMessageBox::Retry);
  // Fatal on purpose: the next lines index seen() at 0 and 1, which a shorter list would not bear.
  ASSERT_EQ(answer.seen().size(), 2);
  EXPECT_EQ(answer.seen()[0].title, "t1");
  EXPECT_EQ(answer.seen()[1].icon, QMessageBox::Warning);
  EXPECT_TRUE(answer.allAnswered());
}

TEST(ModalAnswerer, UnexpectedBoxFailsAndIsClosed) {
  // Without the answerer closing it, exec() would never return.
  EXPECT_NONFATAL_FAILURE(
      {
        kit::ModalAnswerer answer;
        QMessageBox::information(nullptr, "t", "something else");
      },
      "unexpected box 'something else'");
}

// The macro wants exactly one failure from its statement. If waitDone() returned true,
// EXPECT_FALSE would add a second one and the test would fail.
TEST(ModalAnswerer, ExpectedBoxThatNeverComesFails) {
  EXPECT_NONFATAL_FAILURE(
      {
        kit::ModalAnswerer answer;
        answer.expect("never shown", QMessageBox::Ok);
        EXPECT_FALSE(answer.waitDone(200));
      },
      "expected box 'never shown'");
}

TEST(ModalAnswerer, FillsLineEditsOfACustomDialog) {
  QDialog d;
  d.setWindowTitle("Login");
  auto *lay = new QVBoxLayout(&d);
  auto *user = new QLineEdit(&d);
  user->setObjectName("login");
  auto *pass = new QLineEdit(&d);
  lay->addWidget(user);
  lay->addWidget(pass);
  auto *bb = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &d);
  lay->addWidget(bb);
  // A button box only emits signals. Without these two connections, pressing OK would not end
  // d.exec().
  QObject::connect(bb, &QDialogButtonBox::accepted, &d, &QDialog::accept);
  QObject::connect(bb, &QDialogButtonBox::rejected, &d, &QDialog::reject);
  kit::ModalAnswerer answer;
  // One field is addressed by object name, the other by position. Positions count from 0, so "#1"
  // is the second line edit, which has no name.
  answer.expectDialog("Login", {{"login", "anna"}, {"#1", "geheim"}}, "OK");
  EXPECT_EQ(d.exec(), QDialog::Accepted);
  EXPECT_EQ(user->text(), "anna");
  EXPECT_EQ(pass->text(), "geheim");
}

TEST(ChildProcess, ReportsExitCodesSignalsAndTimeouts) {
  kit::ChildOptions o;
  o.args = QStringList{"-c", "echo out; echo err >&2; exit 3"};
  kit::ChildResult r = kit::runChild("/bin/sh", o);
  EXPECT_TRUE(r.exitedWith(3)) << r.describe().toStdString();
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  // $$ is the shell's own process id, so the signal ends the direct child rather than a process
  // below it, which the shell would report as an exit code.
  o.args = QStringList{"-c", "kill -ABRT $$"};
  r = kit::runChild("/bin/sh", o);
  EXPECT_TRUE(r.aborted()) << r.describe().toStdString();

  o.args = QStringList{"-c", "kill -SEGV $$"};
  r = kit::runChild("/bin/sh", o);
  EXPECT_TRUE(r.crashed());
  EXPECT_FALSE(r.aborted());
  EXPECT_EQ(r.signal, SIGSEGV);

  // exec turns the shell itself into sleep, so no separate sleeper is left behind when the 200 ms
  // limit ends the child.
  o.args = QStringList{"-c", "exec sleep 30"};
  o.timeoutMs = 200;
  r = kit::runChild("/bin/sh", o);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.exitedWith(0));

  r = kit::runChild("/nonexistent/program");
  EXPECT_FALSE(r.started);
}

TEST(ScratchHome, MovesSettingsAndEnvironmentAndRestoresThem) {
  const QByteArray oldHome = qgetenv("HOME");
  QString userFile;
  {
    kit::ScratchHome home;
    ASSERT_TRUE(home.isValid());
    userFile = home.userIniPath("Org", "App");
    EXPECT_TRUE(userFile.startsWith(home.userConfigDir() + "/")) << userFile.toStdString();
    EXPECT_TRUE(home.systemIniPath("Org", "App").startsWith(home.systemConfigDir() + "/"));
    {
      // The inner scope matters: QSettings writes pending changes at the latest in its destructor,
      // so the file can be looked for right after it.
      QSettings s(QSettings::IniFormat, QSettings::UserScope, "Org", "App");
      s.setValue("k", 1);
    }
    EXPECT_TRUE(QFile::exists(userFile));
    kit::ChildOptions o;
    // printf %s adds no newline, so the output can be compared with the directory as it is.
    o.args = QStringList{"-c", "printf %s \"$XDG_CONFIG_HOME\""};
    o.env = home.childEnvironment();
    EXPECT_EQ(QString::fromUtf8(kit::runChild("/bin/sh", o).out), home.userConfigDir());

    const QString sys = home.systemIniPath("Org", "App");
    ASSERT_TRUE(kit::ScratchHome::writeFile(sys, "[g]\nk=1\n"));
    EXPECT_TRUE(home.makeReadOnly(sys));
    QFile f(sys);
    EXPECT_FALSE(f.open(QIODevice::WriteOnly | QIODevice::Append));
  }
  EXPECT_EQ(qgetenv("HOME"), oldHome);
  EXPECT_FALSE(QFile::exists(userFile)) << "scratch place left behind";
  // Cuts the path before "/home/" to get the scratch root, e.g. "/tmp/x/home/c/App.ini" gives
  // "/tmp/x". A new QSettings must no longer resolve below it.
  EXPECT_FALSE(QSettings(QSettings::IniFormat, QSettings::UserScope, "Org", "App")
                   .fileName()
                   .startsWith(userFile.left(userFile.indexOf("/home/"))));
}
