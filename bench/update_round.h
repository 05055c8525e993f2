// One interleaved round of an update benchmark, shared by the file-server and
// the web update benchmarks.
#pragma once

#include "tests/loader/test_update_e2e_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

namespace bench {

// The build folder of this benchmark program (its parent folder, unless
// TOLVAR_BUILD_DIR names another).
inline QString buildDir(const QCoreApplication &app) {
  if (qEnvironmentVariableIsEmpty("TOLVAR_BUILD_DIR"))
    qputenv("TOLVAR_BUILD_DIR", QFile::encodeName(app.applicationDirPath() + "/.."));
  return e2e::buildDir();
}

// The loader always dials port 5798: a network of our own keeps it private.
inline void enterPrivateNetwork() {
  const QString why = e2e::enterPrivateNetwork();
  if (!why.isEmpty())
    std::printf("note: %s; using 127.0.0.1:5798 of this machine\n", why.toUtf8().constData());
}

// The loader installs into an empty cache under `base`, then `peers`
// baselines each unpack into an empty folder. False, with the reason on
// stderr, when the loader did not install or a baseline failed.
inline bool
runUpdateRound(const QString &loader, const QString &base, const QProcessEnvironment &env,
               const QTemporaryDir &tmp, int peers, int timeoutMs,
               const std::function<e2e::LoaderRun(int peer, const QString &unpack)> &baseline,
               e2e::LoaderRun *ours, e2e::LoaderRun *theirs) {
  QDir(base).removeRecursively();
  *ours = e2e::runLoader(loader, {}, env, tmp.filePath("viewer.json"), true, {}, nullptr,
                         e2e::Keyboard::Return, timeoutMs);
  if (e2e::readFile(base + "/cache/updateversion.txt") != "1.0.0" || !ours->viewer.started) {
    std::fprintf(stderr, "the loader did not install the viewer:\n%s\n",
                 ours->describe().toUtf8().constData());
    return false;
  }
  for (int k = 0; k < peers; ++k) {
    const QString unpack = tmp.filePath("baseline");
    QDir(unpack).removeRecursively();
    QDir().mkpath(unpack);
    theirs[k] = baseline(k, unpack);
    if (!theirs[k].finished || theirs[k].exitCode != 0) {
      std::fprintf(stderr, "baseline failed: %s\n", theirs[k].describe().toUtf8().constData());
      return false;
    }
  }
  return true;
}

} // namespace bench
