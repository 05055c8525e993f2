// The interleaved rounds of the update benchmarks (file server and web):
// the loader's run, timed until the viewer starts and until the loader ends,
// beside peers run as pipelines, timed until tar ends and after `sync -f`.
#pragma once

#include "bench/bench_kit.h"
#include "tests/loader/test_update_e2e_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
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

// The viewer the update benchmarks pack: it stamps its own start.
inline QString stampViewer(const QString &build) { return build + "/bench/stamp_viewer"; }

// An Ed25519 key pair in `dir` (site.pem for pack_viewer --sign); the public
// key as the one base64 line a settings file takes, empty on failure.
inline QByteArray makeSigningKey(const QString &dir) {
  QByteArray out;
  if (!e2e::run("/bin/sh",
                {"-ec",
                 "cd \"$0\" && openssl genpkey -algorithm ed25519 -out site.pem && "
                 "openssl pkey -in site.pem -pubout -out site.pub",
                 dir},
                &out, 60000)) {
    std::fprintf(stderr, "no signing key: %s\n", out.constData());
    return QByteArray();
  }
  return e2e::readFile(dir + "/site.pub").split('\n').value(1);
}

// Packs the viewer with `packArgs` (beside --out) into the htdocs of
// `server` and starts the file-server peer on it; false with the reason on
// stderr.
inline bool serveViewer(e2e::Peer &peer, const QString &build, const QString &server,
                        const QString &scratch, const QStringList &packArgs, int timeoutMs) {
  QByteArray out;
  if (!e2e::run(build + "/tools/pack_viewer",
                QStringList{"--out", server + "/srv/www/htdocs"} + packArgs, &out, timeoutMs)) {
    std::fprintf(stderr, "packing failed: %s\n", out.constData());
    return false;
  }
  if (!peer.start(server, scratch)) {
    std::fprintf(stderr, "the file-server peer does not start on 127.0.0.1:5798\n");
    return false;
  }
  return true;
}

// `env` with system settings of their own below `root`: `startupSettings`
// plus the signing key, so the loader checks the archive's signature.
inline QProcessEnvironment signedEnvironment(QProcessEnvironment env, const QString &root,
                                             const QByteArray &startupSettings,
                                             const QByteArray &keyLine) {
  const QString dirs = root + "/etc-xdg-signed";
  e2e::writeFile(dirs + "/HalcyraPacs/TolvarViewer.ini",
                 "[StartupSettings]\n" + startupSettings + "viewer_signing_key=" + keyLine + "\n");
  env.insert("XDG_CONFIG_DIRS", dirs);
  return env;
}

struct OursRun {
  bool ok = false;
  double viewerSecs = 0; // fork to the viewer's first step
  double endSecs = 0;    // fork to the loader's end
  long peakKb = 0;       // the loader and every process it waited for
  QByteArray output;
};

// The tagged loader into an empty cache under `base`, with the stamp viewer
// in the archive; fails unless it installed `version` and started the viewer.
inline OursRun runOurs(const QString &loader, const QString &base, QProcessEnvironment env,
                       const QString &scratch, const QByteArray &version, int timeoutMs = 1800000) {
  OursRun r;
  QDir(base).removeRecursively();
  settleDisk(scratch);
  const QString record = scratch + "/viewer.json", out = scratch + "/loader.out";
  QFile::remove(record);
  env.insert("FAKE_VIEWER_RECORD", record);
  const Pipeline p = runPipeline(std::vector<Stage>{Stage{QStringList{loader}}}, scratch, env,
                                 "/dev/null", out, {}, out + ".err", timeoutMs);
  r.output = e2e::readFile(out) + p.errors;
  r.endSecs = secs(p.startNs, p.endNs);
  r.peakKb = p.peakKb;
  // The viewer runs on after the loader; its record may come a little later.
  e2e::waitFor([&] { return QFile::exists(record); }, 10000);
  const qint64 startNs = QJsonDocument::fromJson(e2e::readFile(record))
                             .object()
                             .value("startNs")
                             .toVariant()
                             .toLongLong();
  r.viewerSecs = secs(p.startNs, startNs);
  // The next run must not meet this viewer still running from the cache.
  e2e::ViewerStart viewer;
  viewer.started = true;
  viewer.pid =
      QJsonDocument::fromJson(e2e::readFile(record)).object().value("pid").toVariant().toLongLong();
  e2e::viewerEnded(viewer);
  r.ok = p.ok && startNs > p.startNs && e2e::readFile(base + "/cache/updateversion.txt") == version;
  if (!r.ok)
    std::fprintf(stderr, "the loader did not install and start the viewer:\n%s\n",
                 r.output.right(3000).constData());
  return r;
}

// Did the loader check the archive's signature (and say so)?
inline bool signatureChecked(const OursRun &r) {
  if (r.output.contains("Signatur von kalmiranrt.tar.bz2 geprueft"))
    return true;
  std::fprintf(stderr, "the loader did not check the signature:\n%s\n",
               r.output.right(3000).constData());
  return false;
}

// A peer into an empty folder `unpack`, after the disk has settled; with
// `unpacks`, it fails unless the viewer came out of the archive.
inline Pipeline runPeer(const std::function<Pipeline(const QString &unpack)> &peer,
                        const QString &unpack, bool unpacks = true) {
  QDir(unpack).removeRecursively();
  QDir().mkpath(unpack);
  settleDisk(unpack);
  Pipeline p = peer(unpack);
  if (p.ok && unpacks &&
      !QFileInfo(unpack + "/kalmiranrt.app/Contents/MacOS/kalmiranrt").isExecutable()) {
    p.ok = false;
    p.errors += "no viewer came out of the archive\n";
  }
  if (!p.ok)
    std::fprintf(stderr, "peer failed:\n%s\n", p.errors.constData());
  return p;
}

// The rows of one round. `what` names the figure ("full update over the
// file server, 100 MB"); the streaming peer, the limit and the local
// reference get two rows each (until the viewer can start, until durable),
// every weaker peer one. The local reference, `lbzip2 -d < archive | tar -x`
// with nothing downloaded, shows what unpacking alone adds to the limit on
// this machine; its synced run gets a third row beside the viewer's start,
// since the loader starts the viewer only once the update is on the disk.
// Guards: durable at most the synced streaming peer, the viewer's start at
// most 1.10 of the synced local reference. The signed route goes without
// guards and reference rows: it stages the whole archive before it unpacks,
// so it is shown beside the streaming peers, not held to them.
struct WeakPeer {
  const char *key;
  QString name;
  Pipeline run;
};

inline void printUpdateRows(const char *key, const QString &what, qint64 archiveBytes,
                            const OursRun &ours, const QString &streamName, const Pipeline &stream,
                            const Pipeline &limit, const Pipeline &local,
                            const std::vector<WeakPeer> &weak, bool withGuards = true) {
  const char *durableGuard = withGuards ? "<=1.00" : "-";
  const QString start = what + ": viewer can start", durable = what + ": durable";
  const QByteArray k(key);
  auto row = [&](const QByteArray &rowKey, const QString &figure, double ourSecs,
                 const QString &peer, double peerSecs, long peerKb, const char *guard) {
    result(rowKey.constData(), "ours", ourSecs, ours.peakKb, archiveBytes, "time", figure, peer,
           guard);
    result(rowKey.constData(), "peer", peerSecs, peerKb, archiveBytes, "time", figure, peer, guard);
  };
  row(k + ".start", start, ours.viewerSecs, streamName + " (until tar ends)",
      secs(stream.startNs, stream.endNs), stream.peakKb, "-");
  row(k + ".durable", durable, ours.endSecs, streamName + "; sync -f",
      secs(stream.startNs, stream.durableNs), stream.peakKb, durableGuard);
  const QString limitName = "limit: lbzip2 -d of the archive alone";
  row(k + ".limit_start", start, ours.viewerSecs, limitName, secs(limit.startNs, limit.endNs),
      limit.peakKb, "-");
  row(k + ".limit_durable", durable, ours.endSecs, limitName, secs(limit.startNs, limit.endNs),
      limit.peakKb, "-");
  if (withGuards) {
    const QString localName = "reference: lbzip2 -d < archive | tar -x, nothing downloaded";
    row(k + ".local_start", start, ours.viewerSecs, localName + " (until tar ends)",
        secs(local.startNs, local.endNs), local.peakKb, "-");
    row(k + ".local_start_synced", start, ours.viewerSecs, localName + "; sync -f",
        secs(local.startNs, local.durableNs), local.peakKb, "<=1.10");
    row(k + ".local_durable", durable, ours.endSecs, localName + "; sync -f",
        secs(local.startNs, local.durableNs), local.peakKb, "-");
  }
  for (const WeakPeer &w : weak)
    row(k + "." + w.key, start, ours.viewerSecs, "weaker peer: " + w.name,
        secs(w.run.startNs, w.run.endNs), w.run.peakKb, "-");
  std::printf("round (%s): ours %.2f s to the viewer, %.2f s to the end; %s %.2f s to tar's end, "
              "%.2f s after sync; lbzip2 -d alone %.2f s; local lbzip2 -d | tar -x %.2f s, "
              "%.2f s after sync\n",
              key, ours.viewerSecs, ours.endSecs, streamName.toUtf8().constData(),
              secs(stream.startNs, stream.endNs), secs(stream.startNs, stream.durableNs),
              secs(limit.startNs, limit.endNs), secs(local.startNs, local.endNs),
              secs(local.startNs, local.durableNs));
}

// What stays the same over the rounds of one update benchmark.
struct UpdateBench {
  const char *key; // of the RESULT rows; "_signed" is added for the signed route
  QString what;    // the figure, e.g. "full update over the file server, 100 MB"
  qint64 archiveBytes;
  QString loader, base; // the tagged loader copy and its cache place
  QProcessEnvironment env, signedEnv;
  QString scratch, archive, unpack;
  QString streamName;
  std::vector<Stage> stream; // the streaming peer, run in the unpack folder
};
// A weaker peer: its stages for the unpack folder.
struct WeakSpec {
  const char *key;
  QString name;
  std::function<std::vector<Stage>(const QString &unpack)> stages;
};

// One interleaved round: ours unsigned and signed, the streaming peer, the
// limit, the local reference and the weaker peers; prints the round's rows.
// False when a run failed (said on stderr).
inline bool updateRound(const UpdateBench &b, const std::vector<WeakSpec> &weakSpecs) {
  const OursRun ours = runOurs(b.loader, b.base, b.env, b.scratch, "1.0.0");
  if (!ours.ok)
    return false;
  const OursRun oursSigned = runOurs(b.loader, b.base, b.signedEnv, b.scratch, "1.0.0");
  if (!oursSigned.ok || !signatureChecked(oursSigned))
    return false;
  const Pipeline stream = runPeer(
      [&](const QString &dir) {
        return runPipeline(b.stream, dir, b.env, "/dev/null", "/dev/null", dir);
      },
      b.unpack);
  const Pipeline limit = runPeer(
      [&](const QString &dir) {
        return runPipeline({{{"lbzip2", "-d"}}}, dir, b.env, b.archive);
      },
      b.unpack, false);
  const Pipeline local = runPeer(
      [&](const QString &dir) {
        return runPipeline({{{"lbzip2", "-d"}}, {{"tar", "-x", "-f", "-"}}}, dir, b.env, b.archive,
                           "/dev/null", dir);
      },
      b.unpack);
  bool ok = stream.ok && limit.ok && local.ok;
  std::vector<WeakPeer> weak;
  for (const WeakSpec &w : weakSpecs) {
    weak.push_back(
        {w.key, w.name,
         runPeer([&](const QString &dir) { return runPipeline(w.stages(dir), dir, b.env); },
                 b.unpack)});
    ok = ok && weak.back().run.ok;
  }
  if (!ok)
    return false;
  printUpdateRows(b.key, b.what, b.archiveBytes, ours, b.streamName, stream, limit, local, weak);
  printUpdateRows((QByteArray(b.key) + "_signed").constData(), b.what + ", signed archive",
                  b.archiveBytes, oursSigned, b.streamName, stream, limit, local, {}, false);
  return true;
}

} // namespace bench
