#include "loader/viewer_download.h"

#include "core/log/logging.h"
#include "core/tree_walk.h"
#include "loader/cache_dir.h"
#include "loader/durable_commit.h"
#include "loader/file_functions.h"
#include "loader/install_record.h"
#include "loader/signature_check.h"
#include "loader/staged_unpack.h"
#include "loader/viewer_in_use.h"
#include "loader/viewer_tag.h"
#include "net/bounded_inflate.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>

#include <cstdlib>
#include <fcntl.h>
#include <memory>

namespace update {

namespace {

// The destination of the server file: the ".qz" form is inflated as it
// arrives, the plain bytes go on to the staged unpack.
class ArchiveDevice : public QIODevice {
public:
  ArchiveDevice(unpack::StagedUnpack &unpack, bool compressed)
      : unpack_(unpack), compressed_(compressed), decoder_(kMaxArchiveBytes) {
    // Qt's reader of this form ignores bytes behind the stream; so do we.
    decoder_.setTrailingIgnored(true);
    open(QIODevice::WriteOnly);
  }
  qint64 received() const { return received_; }
  bool finishStream(QString *error) {
    if (compressed_ && !decoder_.finish()) {
      *error = decoder_.error();
      return false;
    }
    return true;
  }
  QString streamError() const { return decoder_.error(); }

protected:
  qint64 readData(char *, qint64) override { return -1; }
  qint64 writeData(const char *data, qint64 size) override {
    received_ += size;
    // A failed unpack ends the transfer at once (the connection is closed);
    // a broken compressed stream is reported after it, in its place among
    // the checks.
    if (!compressed_)
      return unpack_.write(data, size) ? size : -1;
    // The compressed form announces the plain size before its first byte.
    decoder_.feed(data, size, [this](const char *p, qint64 n) {
      if (!announced_) {
        announced_ = true;
        if (!unpack_.announce(decoder_.announced()))
          return false;
      }
      return unpack_.write(p, n);
    });
    return unpack_.failed() ? -1 : size;
  }

private:
  unpack::StagedUnpack &unpack_;
  bool compressed_;
  zinflate::QzDecoder decoder_;
  bool announced_ = false;
  qint64 received_ = 0;
};

// Writes this loader's tag into the viewer at `path`; the log says why not.
qint64 tagViewer(const QString &path, qint64 knownArea) {
  // The loader's own viewer in its cache: one that came read-only gets its
  // owner's write permission for the tag, and keeps every other bit.
  giveOwnerWrite(AT_FDCWD, QFile::encodeName(path).constData());
  QString why;
  const qint64 at = write_tag_in_place(path, cache_files::kViewerExecutable, knownArea, &why);
  if (at < 0)
    log_message("Tag nicht geschrieben: %s (%s)\n", QFile::encodeName(path).constData(),
                log_text(why).constData());
  return at;
}

DownloadOutcome fetchAndInstall(const ViewerDownload &d, QString *error) {
  const QByteArray plainName = cache_files::kViewerArchive;
  const QByteArray name = d.compressed ? plainName + ".qz" : plainName;
  // A key setting that refuses every archive: nothing is fetched.
  if (!d.signingKey.refusal.isEmpty()) {
    *error = d.signingKey.refusal;
    return DownloadOutcome::Refused;
  }
  unpack::StagedUnpack unpack(d.cacheDir);
  // Without a key tar unpacks the stream as it arrives. With one the archive
  // only goes into the staged file, and is unpacked from there once its
  // signature holds.
  const bool staged = d.signingKey.configured();
  if (!unpack.start(staged, error))
    return DownloadOutcome::Refused;
  ArchiveDevice device(unpack, d.compressed);
  // Unpacked as it arrives, the transfer takes the whole bar. A staged
  // archive is unpacked only after it came and its signature held, which
  // takes a while of its own: the transfer fills the first half, the unpack
  // the second.
  const int unpackFrom = staged ? 50 : 100;
  int shown = -1;
  const auto show = [&](int percent) {
    if (d.progress && percent != shown) {
      shown = percent;
      d.progress(percent);
    }
  };
  const auto moves = [&] {
    if (d.alive)
      d.alive();
  };
  // The file server's total (the HTTP length) is heard with the first
  // packet, while a staged copy still gathers its first batch.
  bool announced = d.compressed;
  const RemoteProgress progress = [&](qint64 received, qint64 total) {
    moves();
    if (!announced && total > 0) {
      announced = true;
      unpack.announce(total);
    }
    if (total > 0)
      show(int(qBound<qint64>(0, received * unpackFrom / total, unpackFrom - 1)));
  };
  if (staged)
    unpack.feedProgress = [&](qint64 fed, qint64 total) {
      moves();
      if (total <= 0)
        return;
      const int before = shown;
      show(unpackFrom + int(qBound<qint64>(0, fed * (100 - unpackFrom) / total, 99 - unpackFrom)));
      // No event loop runs while tar unpacks: let the bar repaint.
      if (shown != before)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    };
  if (get_remote_file(d.dir.constData(), name.constData(), &device, progress) != 0) {
    // Ended by the unpack: its own failure is the reason.
    if (unpack.failed()) {
      if (unpack.closeArchive(error))
        unpack.finishUnpack(error);
      return DownloadOutcome::Refused;
    }
    *error = QStringLiteral("%1/%2 nicht geladen")
                 .arg(QString::fromUtf8(d.dir), QString::fromUtf8(name));
    if (!device.streamError().isEmpty())
      *error += QStringLiteral(": ") + device.streamError();
    return DownloadOutcome::NoArchive;
  }
  if (d.compressed) {
    if (device.received() <= qint64(kMinCompressedBytes)) {
      *error =
          QStringLiteral("%1 hat nur %2 Bytes").arg(QString::fromUtf8(name)).arg(device.received());
      return DownloadOutcome::NoArchive;
    }
    QString why;
    if (!device.finishStream(&why)) {
      *error = QStringLiteral("%1: %2").arg(QString::fromUtf8(name), why);
      return DownloadOutcome::NoArchive;
    }
  }
  if (unpack.size() <= kMinArchiveBytes) {
    *error =
        QStringLiteral("%1 hat nur %2 Bytes").arg(QString::fromUtf8(plainName)).arg(unpack.size());
    return DownloadOutcome::NoArchive;
  }
  if (!unpack.closeArchive(error))
    return DownloadOutcome::Refused;
  if (d.signingKey.configured()) {
    const QByteArray sigName = plainName + signature::kSuffix;
    unsigned sigLength = 0;
    std::unique_ptr<char, void (*)(void *)> sig(
        get_remote_file_in_memory(d.dir.constData(), sigName.constData(), &sigLength,
                                  signature::kMaxBytes),
        free);
    if (!sig) {
      *error = QStringLiteral("Signatur %1 fehlt").arg(QString::fromUtf8(sigName));
      return DownloadOutcome::Refused;
    }
    const int sigBytes = int(qMin<unsigned>(sigLength, signature::kMaxBytes));
    if (!signature::verifyFile(unpack.archivePath(), QByteArray::fromRawData(sig.get(), sigBytes),
                               d.signingKey, error))
      return DownloadOutcome::Refused;
    log_message("Signatur von %s geprueft\n", plainName.constData());
  } else {
    log_message("%s ist nicht signaturgeprueft: kein viewer_signing_key eingerichtet\n",
                plainName.constData());
  }
  if (!unpack.finishUnpack(error))
    return DownloadOutcome::Refused;
  moves();
  std::function<qint64(const QString &)> prepare;
  if (d.tagViewer)
    prepare = [](const QString &viewer) { return tagViewer(viewer, -1); };
  durable::Commit commit;
  commit.version = d.version;
  commit.source = d.dir;
  commit.repaired = d.repaired;
  commit.prepareViewer = prepare;
  commit.inPlace = d.inPlace;
  // Checked again under the lock: a viewer may have started during the
  // download. The replaced bundle is then free but for a process started
  // since that look, and only those are looked at after the swap.
  bool deferred = false, replacedInUse = false;
  in_use::Scan beforeSwap;
  commit.mayReplace = [&] {
    beforeSwap = in_use::Scan({in_use::liveBundle(d.cacheDir)});
    return !(deferred = in_use::liveViewerRuns(beforeSwap, d.cacheDir));
  };
  commit.mayRemoveReplaced = [&](const QString &replaced) {
    return !(replacedInUse = beforeSwap.laterUser(replaced) != 0);
  };
  const bool installed = durable::commitViewer(unpack.root(), d.cacheDir, commit, error);
  if (replacedInUse)
    unpack.keepStaging();
  if (!installed)
    return deferred ? DownloadOutcome::Deferred : DownloadOutcome::Refused;
  return DownloadOutcome::Installed;
}

} // namespace

DownloadOutcome downloadViewer(const ViewerDownload &d, QString *error) {
  QString dummy;
  if (!error)
    error = &dummy;
  const DownloadOutcome outcome = fetchAndInstall(d, error);
  // Without a new viewer the cached one carries this loader's tag: options of
  // a re-tagged loader reach it without waiting for an update, but not
  // while it runs. A viewer tagged before has no marker left; its install
  // record knows the area.
  if (outcome != DownloadOutcome::Installed && outcome != DownloadOutcome::Deferred &&
      d.tagViewer) {
    const QString cached =
        QDir(d.cacheDir).filePath(QString::fromLatin1(cache_files::kViewerExecutable));
    if (QFileInfo::exists(cached)) {
      QByteArray why;
      install_record::Installed installed;
      install_record::check(d.cacheDir, &why, nullptr, &installed);
      tagViewer(cached, installed.tagOffset);
    }
  }
  return outcome;
}

} // namespace update
