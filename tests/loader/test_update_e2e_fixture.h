#pragma once

// Fixture of the update tests: a private network, our file server on
// 127.0.0.1:5798, a tagged copy of the built loader for the network
// "localhost" with its own cache directory, and the fake viewer packed as
// the server's viewer archive.

#include "tests/kit/scratch_home.h"
#include "tests/loader/test_update_e2e_support.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace e2e {

// How a test archive is broken, if at all.
enum class Kind { Good, NoViewer, Corrupt, AbsolutePath, DotDot, EscapingLink };

constexpr const char *kHtdocs = "/srv/www/htdocs";
constexpr const char *kArchive = "kalmiranrt.tar.bz2";
// The ordinary user a test may run the loader as (nobody).
constexpr uid_t kOrdinaryUser = 65534;

class UpdateE2E : public testing::Test {
protected:
  void SetUp() override {
    const QString why = enterPrivateNetwork();
    if (!why.isEmpty())
      GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(tmp.isValid());
    ASSERT_TRUE(home.isValid());
    htdocs = tmp.filePath("server") + kHtdocs;
    QDir().mkpath(htdocs);
    cacheBase = tmp.filePath("cachebase");
    cache = cacheBase + "/cache";
    ASSERT_TRUE(peer.start(tmp.filePath("server"), tmp.path()));
    keyboard = std::make_unique<Keyboard>(tmp.filePath("keyboard"));
    ASSERT_TRUE(keyboard->ok());
    loader = tmp.filePath("tolvarloader");
    tagLoader("-netz localhost -noiplookup -cachedir " + cacheBase);
  }

  void tagLoader(const QString &tag) {
    QByteArray out;
    ASSERT_TRUE(tagLoaderCopy(loader, tag, &out)) << out.constData();
  }

  // The archive of a bundle whose viewer is the fake viewer and whose
  // Resources/version names `version`, padded with zeros (which tar and
  // bzip2 skip) to padTo bytes.
  QByteArray makeArchive(const QByteArray &version, Kind kind = Kind::Good,
                         qint64 padTo = 5100000) {
    const QString dir = tmp.filePath(QStringLiteral("pack-%1").arg(++packs));
    QDir().mkpath(dir + "/kalmiranrt.app/Contents/Resources");
    writeFile(dir + "/kalmiranrt.app/Contents/Resources/version", version);
    QString script;
    if (kind != Kind::NoViewer)
      script += "mkdir -p kalmiranrt.app/Contents/MacOS && cp \"$1\" "
                "kalmiranrt.app/Contents/MacOS/kalmiranrt && "
                "chmod 755 kalmiranrt.app/Contents/MacOS/kalmiranrt && ";
    QString extra;
    switch (kind) {
    case Kind::AbsolutePath:
      // A member that names a place outside the cache.
      script += "mkdir -p \"$2\" && echo evil > \"$2/evil\" && ";
      extra = "-P \"$2/evil\"";
      break;
    case Kind::DotDot:
      script += "echo evil > evil && ";
      extra = "-P --transform 's,^evil$,kalmiranrt.app/../../evil,' evil";
      break;
    case Kind::EscapingLink:
      script += "ln -s ../../../../outside kalmiranrt.app/Contents/Resources/out && ";
      break;
    default:
      break;
    }
    script += "tar --owner=0 --group=0 -cjf a.tar.bz2 kalmiranrt.app " + extra;
    if (kind == Kind::AbsolutePath)
      script += " && rm -rf \"$2\"";
    QByteArray out;
    EXPECT_TRUE(run("/bin/sh",
                    {"-ec", "cd \"$0\" && " + script, dir, buildDir() + "/tests/peers/fake_viewer",
                     outsideDir()},
                    &out))
        << out.constData();
    QByteArray bytes = readFile(dir + "/a.tar.bz2");
    EXPECT_FALSE(bytes.isEmpty());
    if (kind == Kind::Corrupt)
      for (int i = bytes.size() / 3; i < bytes.size() / 3 + 64; ++i)
        bytes[i] = char(bytes[i] ^ 0x5a);
    if (padTo > bytes.size())
      bytes.append(QByteArray(int(padTo - bytes.size()), '\0'));
    return bytes;
  }
  QString outsideDir() const { return tmp.filePath("outside"); }

  // The good archive of `version`, with `script` run in its folder before
  // it is packed again (it adds to or changes kalmiranrt.app; `tarOptions`
  // choose the compression), padded past the size rule.
  QByteArray makeArchiveWith(const QByteArray &version, const QString &script,
                             const QString &tarOptions = QStringLiteral("-j")) {
    makeArchive(version, Kind::Good, 0);
    const QString dir = tmp.filePath(QStringLiteral("pack-%1").arg(packs));
    QByteArray out;
    EXPECT_TRUE(sh(dir,
                   script + " && rm -f a.tar.bz2 && tar --owner=0 --group=0 " + tarOptions +
                       " -cf a.tar.bz2 kalmiranrt.app",
                   &out))
        << out.constData();
    QByteArray bytes = readFile(dir + "/a.tar.bz2");
    bytes.append(QByteArray(5100000, '\0'));
    return bytes;
  }

  // The server offers `version` with the archive bytes (not touched when null).
  void serve(const QByteArray &version, const QByteArray &archive = QByteArray()) {
    ASSERT_TRUE(writeFile(htdocs + "/macversion.txt", version));
    if (!archive.isNull()) {
      ASSERT_TRUE(writeFile(htdocs + "/" + kArchive, archive));
    }
  }

  // Runs the loader, answering every box with Return (OK, or the default).
  LoaderRun start(const QStringList &args = {}, bool expectLaunch = true,
                  const std::function<bool(qint64)> &whileRunning = {},
                  Keyboard::Key key = Keyboard::Return) {
    peer.clearLog();
    return runLoader(loader, args, childEnv(),
                     tmp.filePath(QStringLiteral("run-%1.json").arg(++runs)), expectLaunch,
                     whileRunning, keyboard.get(), key);
  }
  QProcessEnvironment childEnv() const {
    QProcessEnvironment env = home.childEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    if (!pathFirst.isEmpty())
      env.insert("PATH", pathFirst + ":" + env.value("PATH"));
    for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it)
      env.insert(it.key(), it.value());
    return env;
  }

  QByteArray installedVersion() const {
    return readFile(cache + "/kalmiranrt.app/Contents/Resources/version");
  }
  QByteArray versionFile() const { return readFile(cache + "/updateversion.txt"); }

  // The loader ended normally and the fake viewer started from the cache
  // with the loader's tag, filtered for the viewer.
  void expectViewerStarted(const LoaderRun &r) {
    EXPECT_TRUE(r.finished) << r.describe().toStdString();
    EXPECT_EQ(r.exitCode, 0) << r.describe().toStdString();
    ASSERT_TRUE(r.viewer.started) << r.describe().toStdString();
    EXPECT_EQ(r.viewer.cwd, cache);
    EXPECT_EQ(r.viewer.tag, "-netz localhost -cachedir " + cache);
  }

  // From here on the loader runs as an ordinary user (startHere()):
  // everything the loader and the viewer touch becomes reachable for that
  // user; the cache, the home and the viewer's records become the user's.
  // File modes mean nothing to root.
  void handOverToUser() {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to run the loader as another user";
    asUser = true;
    QDir().mkpath(cacheBase);
    QDir().mkpath(tmp.filePath("user"));
    ASSERT_TRUE(sh(tmp.path(), QStringLiteral("chmod 755 . '%1' && chmod 666 keyboard && "
                                              "chown -R %2:%2 '%3' '%4' '%5' user")
                                   .arg(home.root())
                                   .arg(kOrdinaryUser)
                                   .arg(home.home(), home.runtimeDir(), cacheBase)));
    wrapper = tmp.filePath("as-user");
    ASSERT_TRUE(writeFile(wrapper, QStringLiteral("#!/bin/sh\nexec setpriv --reuid=%1 --regid=%1 "
                                                  "--clear-groups -- '%2' \"$@\"\n")
                                       .arg(kOrdinaryUser)
                                       .arg(loader)
                                       .toUtf8()));
    ASSERT_TRUE(QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::ExeOwner));
  }

  // start() as the user the loader runs as: this process's own, or the
  // ordinary user after handOverToUser().
  LoaderRun startHere() {
    if (!asUser)
      return start();
    peer.clearLog();
    return runLoader(wrapper, {}, childEnv(),
                     tmp.filePath(QStringLiteral("user/run-%1.json").arg(++runs)), true, {},
                     keyboard.get());
  }

  // A good run with `version` installs it.
  void installGood(const QByteArray &version) {
    serve(version, makeArchive(version));
    const LoaderRun r = start();
    expectViewerStarted(r);
    ASSERT_EQ(installedVersion(), version) << r.describe().toStdString();
    ASSERT_EQ(versionFile(), version);
  }

  // The viewer of the last start has ended: its tree is no longer in use
  // and its executable may be written.
  void waitForLastViewer() {
    const QJsonObject o =
        QJsonDocument::fromJson(readFile(tmp.filePath(QStringLiteral("run-%1.json").arg(runs))))
            .object();
    const qint64 pid = o.value("pid").toVariant().toLongLong();
    if (pid > 0) {
      ASSERT_TRUE(waitFor([&] { return processGone(pid); }, 20000)) << pid;
    }
  }

  QTemporaryDir tmp;
  kit::ScratchHome home;
  Peer peer;
  std::unique_ptr<Keyboard> keyboard;
  QString htdocs, cacheBase, cache, loader;
  QString pathFirst;               // a folder the loader's PATH starts with
  QMap<QString, QString> extraEnv; // more for the loader and the viewer
  int packs = 0, runs = 0;
  bool asUser = false; // see handOverToUser()
  QString wrapper;     // runs the loader as that user
};

} // namespace e2e
