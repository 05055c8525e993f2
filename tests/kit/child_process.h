#pragma once

// Runs a program (the built loader, a peer, a tool) as a child process for
// paths that end the process: exit codes, crashes, aborts, stderr texts.
//
//   kit::ChildOptions o;
//   o.args = {"-netz", "demo"};
//   o.env = scratch.childEnvironment();
//   kit::ChildResult r = kit::runLoader(o);
//   EXPECT_TRUE(r.aborted()) << r.describe();
//
// For fatal paths inside the test binary use a gtest death test in the
// threadsafe style (the child re-runs the test binary from main, so it gets
// its own QApplication):
//   kit::useThreadsafeDeathTests();   // once, e.g. at the top of the test
//   EXPECT_DEATH(fatalCall(), "text on stderr");
//   EXPECT_EXIT(call(), testing::KilledBySignal(SIGABRT), "text");
// A death-test child shows dialogs on the offscreen platform too; arm a
// kit::ModalAnswerer inside the statement if the path opens a box.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace kit {

struct ChildOptions {
  QStringList args;
  // Default: this process's environment (LANG, QT_QPA_PLATFORM, ...).
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  QString workDir;       // empty: the current directory
  int timeoutMs = 30000; // the child is killed after this
  QByteArray stdinData;  // written, then stdin is closed
};

struct ChildResult {
  bool started = false;
  bool timedOut = false; // killed by the runner after timeoutMs
  QProcess::ExitStatus exitStatus = QProcess::NormalExit;
  int exitCode = -1; // valid for a normal exit
  int signal = 0;    // the terminating signal after a crash, else 0
  QByteArray out;
  QByteArray err;
  QString errorString; // QProcess's text when it did not start

  bool exitedWith(int code) const {
    return started && !timedOut && exitStatus == QProcess::NormalExit && exitCode == code;
  }
  bool crashed() const { return started && !timedOut && exitStatus == QProcess::CrashExit; }
  bool aborted() const; // crashed by SIGABRT
  // One line for failure messages: status, code or signal, stderr tail.
  QString describe() const;
};

ChildResult runChild(const QString &program, const ChildOptions &options = ChildOptions());
// The built loader: $TOLVAR_BUILD_DIR/tolvarloader.
QString loaderPath();
ChildResult runLoader(const ChildOptions &options = ChildOptions());
// $TOLVAR_BUILD_DIR, falling back to the compile-time build dir.
QString buildDir();

// Our peers print the port they listen on as their first stdout line; waits
// for it. 0 when the line did not come within the time.
int readPortLine(QProcess &peer, int timeoutMs = 5000);
QString sourceDir();

// Sets gtest's death_test_style to "threadsafe" (needed with a QApplication
// and any threads alive).
void useThreadsafeDeathTests();

} // namespace kit
