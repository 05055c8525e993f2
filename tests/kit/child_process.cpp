/*
 * Starts a program through QProcess, waits for it under a time limit and turns its end into a
 * ChildResult that tests can query or print. runLoader() takes the same path for the program under
 * buildDir(), where an environment variable beats the compiled-in default. readPortLine() instead
 * reads from a process its caller owns.
 */
#include "tests/kit/child_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <csignal>
#include <gtest/gtest.h>

namespace kit {

bool ChildResult::aborted() const { return crashed() && signal == SIGABRT; }

QString ChildResult::describe() const {
  QString s;
  if (!started)
    s = QStringLiteral("not started: %1").arg(errorString);
  else if (timedOut)
    s = QStringLiteral("timed out");
  else if (exitStatus == QProcess::CrashExit)
    s = QStringLiteral("killed by signal %1").arg(signal);
  else
    s = QStringLiteral("exit code %1").arg(exitCode);
  // Cut by bytes, so a multi-byte character split at the cut may show as a replacement character.
  QByteArray tail = err.right(2000);
  return s + QStringLiteral("; stderr: ") + QString::fromUtf8(tail);
}

QString buildDir() {
  QString d = qEnvironmentVariable("TOLVAR_BUILD_DIR");
  return d.isEmpty() ? QStringLiteral(TOLVAR_BUILD_DIR) : d;
}

QString sourceDir() {
  QString d = qEnvironmentVariable("TOLVAR_SOURCE_DIR");
  return d.isEmpty() ? QStringLiteral(TOLVAR_SOURCE_DIR) : d;
}

QString loaderPath() { return buildDir() + QStringLiteral("/tolvarloader"); }

ChildResult runChild(const QString &program, const ChildOptions &options) {
  ChildResult r;
  QProcess p;
  p.setProgram(program);
  p.setArguments(options.args);
  p.setProcessEnvironment(options.env);
  if (!options.workDir.isEmpty())
    p.setWorkingDirectory(options.workDir);
  p.start();
  if (!p.waitForStarted(10000)) {
    r.errorString = p.errorString();
    return r;
  }
  r.started = true;
  if (!options.stdinData.isEmpty())
    p.write(options.stdinData);
  // Without this, a child that reads stdin to its end would wait until the time-out.
  p.closeWriteChannel();
  if (!p.waitForFinished(options.timeoutMs)) {
    // The kill below ends the child by SIGKILL, which is then recorded as a crash; this flag keeps
    // crashed() false and makes describe() report the time-out.
    r.timedOut = true;
    p.kill();
    p.waitForFinished(5000);
  }
  r.out = p.readAllStandardOutput();
  r.err = p.readAllStandardError();
  r.exitStatus = p.exitStatus();
  // After a crash QProcess reports the terminating signal as the exit code.
  if (r.exitStatus == QProcess::CrashExit)
    r.signal = p.exitCode();
  else
    r.exitCode = p.exitCode();
  return r;
}

ChildResult runLoader(const ChildOptions &options) { return runChild(loaderPath(), options); }

void useThreadsafeDeathTests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

int readPortLine(QProcess &peer, int timeoutMs) {
  QByteArray line;
  QElapsedTimer t;
  t.start();
  while (!line.contains('\n') && t.elapsed() < timeoutMs && peer.waitForReadyRead(timeoutMs))
    line += peer.readAllStandardOutput();
  // If "4711\nready" came in one read, the result is 4711 and "ready" is lost to later readers.
  return line.left(line.indexOf('\n')).trimmed().toInt();
}

} // namespace kit
