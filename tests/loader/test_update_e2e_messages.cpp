// The boxes of the update step, read in-process where the answerer sees
// their texts: the loader's flow runs in this test process against the same
// file server (the viewer is installed by a first run of the built loader).
#include "tests/loader/test_update_e2e_fixture.h"

#include "config/archiv_list.h"
#include "core/config_record.h"
#include "core/loader_globals.h"
#include "loader/loader_main.h"
#include "loader/options.h"
#include "net/search_archive.h"
#include "tests/kit/line_peer.h"
#include "tests/kit/modal_answerer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProgressDialog>
#include <QTimer>
#include <QUdpSocket>
#include <sys/file.h>

using namespace e2e;

namespace {

class UpdateMessages : public UpdateE2E {
protected:
  // Runs the flow in this process with `tag` as this loader's tag.
  void flow(const QString &tag, const QStringList &args, int bits) {
    init_loader_options(); // a fresh start of the loader each time
    tagText = tag.toLatin1();
    cfg::config_tagging = tagText.data();
    record = tmp.filePath(QStringLiteral("inprocess-%1.json").arg(++runs));
    qputenv("FAKE_VIEWER_RECORD", QFile::encodeName(record));
    const QString program = tmp.filePath("tolvar");
    EXPECT_EQ(loader_flow(program, QStringList{program} + args, args, bits), 0);
  }
  // The viewer's record; the viewer has ended when this returns, so the next
  // flow does not meet it running.
  ViewerStart launched() {
    waitFor([&] { return QFile::exists(record); }, 10000);
    const ViewerStart v = readViewerRecord(record);
    EXPECT_TRUE(viewerEnded(v));
    return v;
  }
  QByteArray tagText;
  QString record;
};

// Standard error (where the flow logs) into a file while it lives.
class StderrToFile {
public:
  explicit StderrToFile(const QString &path) : path_(path) {
    std::fflush(stderr);
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0 && saved_ >= 0)
      ::dup2(fd, 2);
    if (fd >= 0)
      ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    if (saved_ >= 0)
      ::dup2(saved_, 2);
    ::close(saved_);
  }
  QString text() const { return QString::fromUtf8(readFile(path_)); }

private:
  QString path_;
  int saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
};

// The box of a start that waits for another start's update is up.
bool waitBoxShown() {
  for (QWidget *w : QApplication::topLevelWidgets()) {
    const auto *box = qobject_cast<QProgressDialog *>(w);
    if (box && box->isVisible() &&
        box->labelText() == QStringLiteral("Tolvar wird von einem anderen Start aktualisiert ..."))
      return true;
  }
  return false;
}

// A process blocked on the exclusive lock of `path` that, once it has it,
// writes its pid there (as an update's start does, when `writesPid`) and
// holds it until `release` is closed. It shares no lock of `held`, which it
// closes.
pid_t startUpdaterBlockedOn(const QByteArray &path, int release[2], int held, bool writesPid) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0)
    return pid;
  ::close(held);
  ::close(release[1]);
  const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
    _exit(1);
  const QByteArray text = QByteArray::number(qint64(::getpid())) + '\n';
  if (writesPid &&
      (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.constData(), size_t(text.size()), 0) < 0))
    _exit(1);
  char c;
  while (::read(release[0], &c, 1) != 0 && errno == EINTR) {
  }
  _exit(0);
}

// `pid` waits in the kernel for a lock (an entry "->" of /proc/locks).
bool blockedOnALock(pid_t pid) {
  for (const QByteArray &line : readFile("/proc/locks").split('\n')) {
    const QList<QByteArray> f = line.simplified().split(' ');
    if (f.size() > 5 && f[1] == "->" && f[5] == QByteArray::number(qint64(pid)))
      return true;
  }
  return false;
}

} // namespace

TEST_F(UpdateMessages, TooSmallArchiveIsReportedAndTheCachedViewerStarts) {
  installGood("4.12.1");
  QFile::link(".", htdocs + "/ohnegl"); // raster mode asks one directory down
  struct Case {
    QStringList args;
    int bits;
    const char *text;
  } cases[] = {
      {{}, 64, "Update fehlgeschlagen\nKeine 64 Bit Tolvar auf Server \"127.0.0.1\"."},
      {{"-nogl"}, 32, "Update fehlgeschlagen\nKeine 32 Bit Nogl Tolvar auf Server \"127.0.0.1\"."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    serve("4.12.2", makeArchive("4.12.2", Kind::Good, 5000000));
    peer.clearLog();
    {
      kit::ModalAnswerer answer;
      answer.expect(c.text, "OK");
      flow("-netz localhost -noiplookup -cachedir " + cacheBase, c.args, c.bits);
    }
    EXPECT_TRUE(peer.fetched().contains(kArchive));
    EXPECT_TRUE(launched().started);
    EXPECT_EQ(installedVersion(), "4.12.1");
    EXPECT_EQ(versionFile(), "4.12.1");
  }
}

// After a change of network the user is asked; "&Nein" keeps the cached
// viewer, Escape counts as "&Ja".
TEST_F(UpdateMessages, UpdateQuestionAfterANetworkChange) {
  installGood("4.12.1");
  serve("4.12.2", makeArchive("4.12.2"));
  const QString question = "Eine neue Tolvar Version ist verfügbar, jetzt updaten ?";
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    // The network this cache last saw; detection here finds only loopback.
    ASSERT_TRUE(writeFile(cache + "/netzinfo.txt", "dicomdironly"));
    peer.clearLog();
    {
      kit::ModalAnswerer answer;
      answer.expect("Nur 127.0.0.0 Netz\nSchalte auf Offline Betrieb", "OK");
      if (yes)
        answer.expectEscape(question);
      else
        answer.expect(question, "&Nein");
      flow("-netz localhost -cachedir " + cacheBase, {}, 64);
      ASSERT_EQ(answer.seen().size(), 2);
      EXPECT_EQ(answer.seen()[1].title, QString());
      EXPECT_EQ(answer.seen()[1].defaultButton, "&Nein");
    }
    EXPECT_EQ(peer.fetched().contains(kArchive), yes);
    EXPECT_TRUE(launched().started);
    EXPECT_EQ(installedVersion(), yes ? "4.12.2" : "4.12.1");
  }
}

// No version file on the file server: with no viewer in the cache the
// unknown version "1.82.1000" is loaded after the box; with a viewer the
// cached one starts without a download; "-forcereload" loads without the box.
TEST_F(UpdateMessages, NoVersionFileLoadsTheUnknownVersionOnlyWhenNeeded) {
  ASSERT_TRUE(writeFile(htdocs + "/" + kArchive, makeArchive("4.12.9")));
  const QString tag = "-netz localhost -noiplookup -cachedir " + cacheBase;
  {
    kit::ModalAnswerer answer;
    answer.expect("Keine Versionsnummer auf Server \"127.0.0.1\".\nLade unbekannte Version.", "OK");
    flow(tag, {}, 64);
    ASSERT_TRUE(answer.allAnswered()) << answer.failures().join("\n").toStdString();
    EXPECT_EQ(answer.seen()[0].title, QStringLiteral("Tolvar Loader"));
  }
  EXPECT_TRUE(peer.fetched().contains(kArchive));
  EXPECT_TRUE(launched().started);
  EXPECT_EQ(installedVersion(), "4.12.9");
  EXPECT_EQ(versionFile(), "1.82.1000");

  peer.clearLog();
  {
    kit::ModalAnswerer noBox; // any box fails the test
    flow(tag, {}, 64);
    EXPECT_TRUE(noBox.seen().isEmpty());
  }
  EXPECT_FALSE(peer.fetched().contains(kArchive));
  EXPECT_TRUE(launched().started);

  ASSERT_TRUE(writeFile(htdocs + "/" + kArchive, makeArchive("4.12.10")));
  peer.clearLog();
  {
    kit::ModalAnswerer noBox;
    flow(tag, {"-forcereload"}, 64);
    EXPECT_TRUE(noBox.seen().isEmpty());
  }
  EXPECT_TRUE(peer.fetched().contains(kArchive));
  EXPECT_TRUE(launched().started);
  EXPECT_EQ(installedVersion(), "4.12.10");
  EXPECT_EQ(versionFile(), "1.82.1000");
}

// "-netz search": discovery finds the archive, whose host becomes the server
// name; its file server gives the viewer. The "broadcast" goes to another
// loopback address of this private network, where the discovery peer stands
// for the local network.
TEST_F(UpdateMessages, SearchedArchiveGivesServerNameAndViewer) {
  int port = 0;
  {
    QUdpSocket probe;
    ASSERT_TRUE(probe.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0));
    port = probe.localPort();
  }
  search_archive_broadcast = QHostAddress(QStringLiteral("127.0.0.3"));
  search_archive_port = port;
  kit::LinePeer discovery;
  ASSERT_TRUE(discovery.start(buildDir() + "/tests/peers/discovery_peer",
                              {"--port", QString::number(port), "--listen", "127.0.0.3", "--server",
                               "127.0.0.1=netz: search"}));
  ASSERT_TRUE(discovery.waitFor([&] { return discovery.lines().contains("ready"); }));
  serve("4.12.7", makeArchive("4.12.7"));
  {
    kit::ModalAnswerer answer;
    answer.expect("Archivserver: 127.0.0.1 search ueber SearchArchive gefunden", QMessageBox::Ok);
    flow("-netz search -cachedir " + cacheBase, {}, 64);
    ASSERT_TRUE(answer.allAnswered()) << answer.failures().join("\n").toStdString();
  }
  EXPECT_EQ(servername, QByteArray("127.0.0.1"));
  EXPECT_EQ(netz_name, QStringLiteral("search"));
  ASSERT_EQ(archivList.archives.size(), 1); // no network configuration for "search"
  EXPECT_EQ(archivList.archives[0]->menu_name, QStringLiteral("Archiv"));
  EXPECT_EQ(archivList.archives[0]->protocol, -1);
  EXPECT_EQ(peer.fetched(), (QList<QByteArray>{"macversion.txt", kArchive}));
  EXPECT_TRUE(launched().started);
  EXPECT_EQ(installedVersion(), "4.12.7");
  EXPECT_EQ(versionFile(), "4.12.7");
  search_archive_broadcast = QHostAddress(QHostAddress::Broadcast);
  search_archive_port = 5899;
}

// The server name comes from the first archive when making an archive
// current left it null (a blank inside the host refuses the archive); it
// holds at most 99 bytes of that host.
TEST_F(UpdateMessages, ServerNameFromTheFirstArchiveHoldsAtMost99Bytes) {
  const QByteArray host = "127.0.0.1" + QByteArray(95, ' ') + "x";
  const QString cut = QString::fromLatin1(host.left(99));
  server_override = host;
  {
    kit::ModalAnswerer answer;
    answer.expect("Keine Versionsnummer auf Server \"" + cut + "\".\nLade unbekannte Version.",
                  "OK");
    answer.expect("Update fehlgeschlagen\nKeine 64 Bit Tolvar auf Server \"" + cut + "\".", "OK");
    answer.expect("Anwendung 'kalmiranrt.tar.bz2' konnte nicht geladen werden", "OK");
    flow("-netz localhost -noiplookup -cachedir " + cacheBase, {}, 64);
    EXPECT_TRUE(answer.allAnswered()) << answer.failures().join("\n").toStdString();
  }
  server_override = QByteArray();
  ASSERT_EQ(archivList.archives.value(0) ? archivList.archives[0]->dns_name : QString(),
            QString::fromLatin1(host));
  EXPECT_EQ(archivList.current, nullptr);
  EXPECT_EQ(servername, host.left(99));
}

// A start that needs the lock alone while other starts only launch the
// cached viewer (they hold it shared) says that it waits for them: no line
// and no box about an update, and not the pid of the start that last
// updated, long gone. When an update takes the lock meanwhile, its line and
// the box come then, with its pid when the file names it (an update that
// has not written it yet leaves the gone one there); after it the start
// updates.
TEST_F(UpdateMessages, WaitForLaunchesIsNoWaitForAnUpdate) {
  installGood("4.12.1");
  const pid_t gone = ::fork();
  if (gone == 0)
    _exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const QByteArray lock = QFile::encodeName(cache + "/.update.lock");
  int row = 0;
  for (const bool writesPid : {true, false}) {
    SCOPED_TRACE(writesPid ? "the update names itself" : "the file names a gone start");
    const QByteArray version = "4.12." + QByteArray::number(2 + row);
    serve(version, makeArchive(version));
    ASSERT_TRUE(writeFile(cache + "/.update.lock", QByteArray::number(qint64(gone)) + '\n'));
    int launches = ::open(lock.constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(launches, LOCK_SH | LOCK_NB), 0);

    StderrToFile err(tmp.filePath(QStringLiteral("flow-%1.err").arg(++row)));
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    pid_t updater = -1;
    QString updateLine;
    bool boxForLaunches = false, boxForUpdate = false;
    QElapsedTimer phase;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      const bool box = waitBoxShown();
      if (launches >= 0) {
        boxForLaunches |= box;
        if (!err.text().contains(QLatin1String("\nWarte"))) {
          phase.restart();
          return;
        }
        if (updater < 0 && phase.elapsed() >= 300) {
          updater = startUpdaterBlockedOn(lock, release, launches, writesPid);
          updateLine = writesPid ? QStringLiteral("Warte auf das Update eines anderen Starts "
                                                  "(Prozess %1)\n")
                                       .arg(updater)
                                 : QStringLiteral("Warte auf das Update eines anderen Starts\n");
          phase.restart();
        }
        // The launches end once the update waits behind them.
        if (updater > 0 && (blockedOnALock(updater) || phase.elapsed() > 5000)) {
          ::close(launches);
          launches = -1;
          phase.restart();
        }
        return;
      }
      if (release[1] < 0)
        return;
      boxForUpdate |= box;
      if ((boxForUpdate && err.text().contains(updateLine)) || phase.elapsed() > 5000) {
        ::close(release[1]);
        release[1] = -1;
      }
    });
    phase.start();
    watch.start();
    flow("-netz localhost -noiplookup -cachedir " + cacheBase, {}, 64);
    watch.stop();
    if (launches >= 0)
      ::close(launches);
    if (release[1] >= 0)
      ::close(release[1]);
    ::close(release[0]);
    ASSERT_GT(updater, 0) << "the start did not wait";
    int status = -1;
    EXPECT_EQ(::waitpid(updater, &status, 0), updater);
    EXPECT_EQ(status, 0);

    const QString all = err.text();
    const int forLaunches = all.indexOf("Warte, bis andere Starts Tolvar gestartet haben");
    EXPECT_GE(forLaunches, 0) << all.toStdString();
    EXPECT_GT(all.indexOf("Warte auf das Update eines anderen Starts"), forLaunches)
        << all.toStdString();
    EXPECT_TRUE(all.contains(updateLine)) << all.toStdString();
    EXPECT_FALSE(all.contains(QStringLiteral("Prozess %1").arg(gone))) << all.toStdString();
    EXPECT_FALSE(boxForLaunches);
    EXPECT_TRUE(boxForUpdate);
    EXPECT_TRUE(launched().started);
    EXPECT_EQ(installedVersion(), version);
  }
}
