// The loader's run: options, network, update check and the launch of the cached viewer.

#include "loader/loader_main.h"

#include "config/archiv_list.h"
#include "core/config_record.h"
#include "core/gui/tolvar_core.h"
#include "core/gui/tolvar_core_box.h"
#include "core/loader_globals.h"
#include "core/log/logging.h"
#include "core/settings.h"
#include "core/system_info.h"
#include "core/tag_area.h"
#include "loader/cache_dir.h"
#include "loader/cache_state.h"
#include "loader/core_wiring.h"
#include "loader/loader_box.h"
#include "loader/network_detect.h"
#include "loader/options.h"
#include "loader/server_version.h"
#include "loader/set_aside.h"
#include "loader/signature_check.h"
#include "loader/staging_sweep.h"
#include "loader/update_decision.h"
#include "loader/update_lock.h"
#include "loader/update_route.h"
#include "loader/viewer_download.h"
#include "loader/viewer_in_use.h"
#include "loader/viewer_launch.h"
#include "net/rights_client.h"
#include "net/search_archive.h"
#include "net/sync_http.h"
#include "platform/keyboard.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProgressDialog>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

namespace {

// The server name taken from the first archive holds at most this many
// bytes of its host.
constexpr int kMaxServernameBytes = 99;

// Fetches, checks and installs the viewer archive of the route and writes this
// loader's tag into the new viewer. On any failure the cached viewer and its
// version stay, so the next start tries again. `launch` starts the new
// viewer as soon as it is in place; the syncs of the records come after.
void download_viewer(const QString &cache, bool viewerExists, bool repaired,
                     const UpdateRoute &route, const QByteArray &version, int bits,
                     cache_state::UpdateLock &lock, const std::function<void()> &launch) {
  QProgressDialog progress(viewerExists ? QStringLiteral("Tolvar wird aktualisiert ...")
                                        : QStringLiteral("Tolvar wird geladen ..."),
                           QStringLiteral("Abbruch"), 0, 100);
  progress.setWindowTitle(window_title());
  progress.setValue(0);
  progress.show();
  QCoreApplication::processEvents();

  update::ViewerDownload d;
  d.dir = route.dir;
  d.compressed = route.compressed;
  d.version = version;
  d.signingKey = signature::configuredKey();
  d.cacheDir = cache;
  d.tagViewer = tag::isTagged(cfg::config_tagging);
  d.repaired = repaired;
  d.progress = [&progress](int percent) { progress.setValue(percent); };
  d.alive = [&lock] { lock.renew(); };
  d.inPlace = [&] {
    progress.setValue(100);
    progress.hide();
    launch();
  };
  QString error;
  const update::DownloadOutcome outcome = update::downloadViewer(d, &error);
  progress.setValue(100);
  progress.hide();
  if (outcome == update::DownloadOutcome::Installed) {
    log_message("Tolvar %s installiert\n", version_for_log(version).constData());
    return;
  }
  if (outcome == update::DownloadOutcome::Deferred)
    return; // logged: the update waits for the running viewer
  qWarning("Update fehlgeschlagen: %s", log_text(error).constData());
  if (outcome != update::DownloadOutcome::NoArchive)
    return;
  QString what = bits == 64 ? QStringLiteral("64 Bit") : QStringLiteral("32 Bit");
  if (graphics_mode == RASTER_GRAPHICS)
    what += QStringLiteral(" Nogl");
  information(QStringLiteral("Update fehlgeschlagen\nKeine %1 Tolvar auf Server \"%2\".")
                  .arg(what, QString::fromUtf8(servername)));
}

// Shown at once to a start that waits for another start's update; it needs
// no answer and goes when the wait ends.
std::unique_ptr<QProgressDialog> show_waiting() {
  std::unique_ptr<QProgressDialog> box(new QProgressDialog(
      QStringLiteral("Tolvar wird von einem anderen Start aktualisiert ..."), QString(), 0, 0));
  box->setWindowTitle(window_title());
  box->setMinimumDuration(0);
  box->show();
  QCoreApplication::processEvents();
  return box;
}

// --- The flow.

void settle_graphics_mode() {
  if (graphics_mode == GRAPHICS_UNSET && config_mode) {
    const int b =
        titled_message_box(QMessageBox::Question, QStringLiteral("Tolvar"),
                           QStringLiteral("Wählen Sie eine Tolvar Version:"),
                           {QStringLiteral("&Ohne OpenGL"), QStringLiteral("&Mit OpenGL")}, 1, 0);
    graphics_mode = b == 1 ? OPENGL_GRAPHICS : RASTER_GRAPHICS;
    log_message("Konfiguration geaendert, loesche updateversion.txt\n");
    setup_cache_dir();
    cache_state::forgetVersion(cfg::cachedir);
    writeStartupSetting(QStringLiteral("OPENGL"), QString::number(graphics_mode));
    log_message("Setze OPENGL auf %d\n", graphics_mode);
  } else if (graphics_mode == GRAPHICS_UNSET) {
    bool ok = false;
    const int stored = startupSettingSystemWins(QStringLiteral("OPENGL")).toInt(&ok);
    if (ok && stored == 0) {
      graphics_mode = RASTER_GRAPHICS;
      log_message("Registry OPENGL==0 -> RASTER_GRAPHICS\n");
    } else if (ok && stored == 1) {
      graphics_mode = OPENGL_GRAPHICS;
      log_message("Registry OPENGL==1 -> OPENGL_GRAPHICS\n");
    } else if (citrix_mode) {
      graphics_mode = RASTER_GRAPHICS;
      log_message("Default+Citrix -> RASTER_GRAPHICS\n");
    } else {
      graphics_mode = OPENGL_GRAPHICS;
      log_message("Default -> OPENGL_GRAPHICS\n");
    }
  } else {
    if (config_mode)
      titled_message_box(
          QMessageBox::Critical, QStringLiteral("Tolvar"),
          QStringLiteral("Der Parameter -config ist für diese Version nicht zulässig."),
          {QStringLiteral("OK")}, 0, 0);
    log_message(graphics_mode == OPENGL_GRAPHICS ? "cmd / tagging -gl -> OPENGL_GRAPHICS\n"
                                                 : "cmd / tagging -nogl -> RASTER_GRAPHICS\n");
  }
}

// Staging left by a run that died is removed by a start that holds the
// update lock or gets it at once; a cached start never waits for it. With
// `scan`, what that look at the process list found unused goes.
void remove_stale_staging(const QString &cache, cache_state::UpdateLock &lock,
                          const in_use::Scan *scan = nullptr) {
  if (!cache_state::hasStaleStaging(cache) || !(lock.held() || lock.acquire()))
    return;
  if (scan)
    cache_state::removeStaleStaging(cache, *scan);
  else
    cache_state::removeStaleStaging(cache);
}

// The site's archives (unless discovery found the one) and, when no "-s"
// named it, the server: the first archive's host.
void finish_network_setup() {
  if (requested_netz_name != QLatin1String("search"))
    build_network_archives();
  if (servername.isNull() && !archivList.archives.isEmpty()) {
    QByteArray host = archivList.archives.first()->dns_name.toUtf8();
    servername = host.left(kMaxServernameBytes);
  }
}

// A web archive's files come with the login "download" and the password the
// site installation keeps in the settings.
void use_download_login() {
  https_login_user = QStringLiteral("download");
  const auto pw = findStartupSettingSystemWins(QStringLiteral("download_password"));
  https_login_password = pw ? pw->toString() : QString();
  note_login_secrets();
}

void log_server_version(const ServerVersion &server, const QByteArray &dir) {
  if (!server.counts)
    log_message("Keine Version Datei %s/%s auf Server: %s\n", dir.constData(), kServerVersionFile,
                servername.constData());
  else
    log_message("Version auf Server %s: %s\n", servername.constData(),
                version_for_log(server.text).constData());
}

// From the network configuration to the download decision and the download.
// True when it looked at the process list, which then answered for the
// staging too.
bool update_step(const QString &cache, bool networkChanged, int bits, cache_state::UpdateLock &lock,
                 const std::function<void()> &launch) {
  finish_network_setup();
  const UpdateRoute route =
      choose_update_route(archivList.current, graphics_mode, compress_download);
  if (route.downloadLogin)
    use_download_login();

  const ServerVersion server = fetch_server_version(route.dir);
  if (server.counts && version_knows_loaderinfo(server.text))
    viewer_knows_fixedname = viewer_knows_loaderinfo = true;
  log_server_version(server, route.dir);

  // A start that only launches the cached viewer shares the lock with
  // others of its kind; only an update under way holds it back.
  const auto cachedSuffices = [&] {
    return server.counts && !force_reload && cache_state::versionIs(cache, server.text) &&
           cache_state::viewerWhole(cache, false);
  };
  bool lockFree = cachedSuffices() && lock.tryShared();
  if (!lockFree) {
    // Another start's update is awaited, then what it installed starts. The
    // box stands only while an update holds the lock.
    std::unique_ptr<QProgressDialog> waiting;
    const cache_state::UpdateLock::Hold hold = lock.take(cachedSuffices, [&](bool update) {
      if (!update)
        waiting.reset();
      else if (!waiting)
        waiting = show_waiting();
    });
    if (hold == cache_state::UpdateLock::Hold::None)
      return false;
    lockFree = hold == cache_state::UpdateLock::Hold::Shared;
  }

  // A swap cut between its two renames left the live place empty.
  if (!lockFree)
    set_aside::restoreTree(cache, route.dir, server.counts ? server.text : QByteArray());

  update::UpdateFacts facts;
  facts.serverVersionKnown = server.counts;
  facts.forceReload = force_reload;
  facts.networkChanged = networkChanged;
  if (server.counts) {
    // An update that died between its swap and its version file left the
    // new viewer live and recorded: its commit is finished, no download.
    if (!lockFree)
      cache_state::finishCommit(cache, route.dir, server.text);
    facts.versionChanged = cache_state::updateDue(cache, server.text);
    if (!facts.versionChanged)
      cache_state::rewriteSameVersion(cache, server.text);
  }
  // A bundle that differs from what its update installed counts as absent.
  bool repaired = false;
  facts.viewerWhole = lockFree || cache_state::viewerWhole(cache, true, &repaired);

  update::UpdateStep step = update::decideUpdate(facts);
  // A viewer running from the live bundle keeps it: its update (or repair)
  // waits for a start with none running, and nothing is fetched before. The
  // same look tells which trees earlier runs left in staging are unused:
  // they go before the unpack needs their room.
  const bool looked = step != update::UpdateStep::StartCached;
  if (looked) {
    QStringList trees = cache_state::stagingFolders(cache);
    trees.prepend(in_use::liveBundle(cache));
    const in_use::Scan scan(trees);
    remove_stale_staging(cache, lock, &scan);
    if (in_use::liveViewerRuns(scan, cache))
      step = update::UpdateStep::StartCached;
  }
  if (step == update::UpdateStep::AskFirst) {
    const int b = titled_message_box(
        QMessageBox::Question, QString(),
        QStringLiteral("Eine neue Tolvar Version ist verfügbar, jetzt updaten ?"),
        {QStringLiteral("&Ja"), QStringLiteral("&Nein")}, 1, 0);
    step = b == 0 ? update::UpdateStep::Download : update::UpdateStep::StartCached;
  }
  if (!server.counts)
    log_message("Setze Serverversion auf 1000\n");
  if (step == update::UpdateStep::StartCached)
    return looked;
  if (step == update::UpdateStep::DownloadUnknownVersion)
    information(QStringLiteral("Keine Versionsnummer auf Server \"%1\".\nLade unbekannte Version.")
                    .arg(QString::fromUtf8(servername)));
  const QByteArray version = server.recorded();
  // Installing the cached version again keeps its repair spent.
  download_viewer(cache, facts.viewerWhole, repaired && cache_state::versionIs(cache, version),
                  route, version, bits, lock, launch);
  return true;
}

} // namespace

int loader_flow(const QString &programPath, const QStringList &commandLine,
                const QStringList &viewerArgs, int bits) {
  if (platform::startModifierHeld())
    information(start_information_text(programPath));

  servername = QByteArray();
  if (parse_options(commandLine) == -1)
    information(QStringLiteral("Ungueltiger Aufruf"));

  if (!tag::isTagged(cfg::config_tagging)) {
    titled_message_box(QMessageBox::Warning, kTolvarLoader,
                       QStringLiteral("Loader nicht konfiguriert"), {QStringLiteral("OK")}, 0, 0);
    return 0;
  }
  parse_options(tag_arguments(QString::fromUtf8(cfg::config_tagging)));

  setup_cache_dir();
  if (requested_netz_name.isEmpty())
    read_viewer_cfg();
  if (!citrix_mode)
    citrix_mode = is_citrix_session();
  settle_graphics_mode();

  cache_state::UpdateLock lock(cfg::cachedir);
  bool offline = false;
  if (requested_netz_name == QLatin1String("search")) {
    const QString host = SearchArchive();
    archivList.clear();
    if (host.isEmpty()) {
      information(QStringLiteral("Kein Archiv gefunden"), QStringLiteral("TOLVAR Loader"));
      qFatal("search archive via tolvar live failed\n");
    }
    archivList.add(QStringLiteral("Archiv"), host, -1);
    netz_name = requested_netz_name;
  } else if (no_ip_lookup) {
    netz_name = requested_netz_name;
  } else if (detect_network() != 0 && netz_name == QLatin1String("unknown") &&
             requested_netz_name.isEmpty()) {
    start_offline = true;
    offline = true;
  }

  // Once: an update starts the new viewer as soon as it is in place.
  bool launched = false;
  const std::function<void()> launch = [&] {
    if (launched)
      return;
    launched = true;
    QStringList args = viewerArgs;
    start_viewer(args);
  };
  bool looked = false;
  if (!offline) {
    bool networkChanged = false;
    if (!requested_netz_name.isEmpty() && requested_netz_name != netz_name) {
      netz_name = requested_netz_name;
      networkChanged = true;
    }
    looked = update_step(cfg::cachedir, networkChanged, bits, lock, launch);
  } else if (cache_state::hasStaleStaging(cfg::cachedir) && lock.acquire()) {
    // Without a server no commit can be finished: a swap cut between its
    // two renames gets its old tree back, so the start has a viewer.
    set_aside::restoreTree(cfg::cachedir, QByteArray(), QByteArray());
  }
  launch();
  // An update start's one look before the download answered for the staging.
  if (!looked)
    remove_stale_staging(cfg::cachedir, lock);
  return 0;
}

int loader_main(int argc, char **argv) {
  QStringList viewerArgs;
  for (int i = 1; i < argc; ++i)
    viewerArgs << QString::fromUtf8(argv[i]);
  const int bits = process_bits();
  qInstallMessageHandler(console_message_handler);
  QApplication app(argc, argv);
  initSettingsNames();
  install_core_wiring();
  install_rights_server_client();
  QStringList commandLine;
  for (int i = 0; i < argc; ++i)
    commandLine << QString::fromUtf8(argv[i]);
  const int rc = loader_flow(commandLine.value(0), commandLine, viewerArgs, bits);
  // The viewer runs on its own now and nothing is left to save but buffered
  // output. Tearing the GUI platform down would first load the whole font
  // configuration (Qt does so only to free it again), which costs more than
  // the rest of a start with a cached viewer.
  std::fflush(nullptr);
  std::_Exit(rc);
}
