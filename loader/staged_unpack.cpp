#include "loader/staged_unpack.h"

#include "core/directory_tree.h"
#include "loader/cache_dir.h"
#include "loader/cache_state.h"
#include "loader/set_aside.h"
#include "loader/tree_check.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

namespace unpack {

namespace {

// The parallel bzip2 when the machine has it.
const char *decompressor() {
  return QStandardPaths::findExecutable(QStringLiteral("lbzip2")).isEmpty() ? "bzip2" : "lbzip2";
}

// Archive bytes gathered before they go on to tar or the staged copy.
constexpr int kBatchBytes = 256 << 10;

// A staged copy never holds more than its unpack may make.
QString tooLarge() {
  return QStringLiteral("Archiv hat mehr als %1 MiB").arg(kMaxUnpackedBytes >> 20);
}

qint64 freeBytes(const QString &path, qint64 *block) {
  struct statvfs st;
  if (statvfs(QFile::encodeName(path).constData(), &st) != 0)
    return -1;
  if (block && st.f_frsize > 0)
    *block = qint64(st.f_frsize);
  return qint64(st.f_bavail) * qint64(st.f_frsize);
}

} // namespace

StagedUnpack::StagedUnpack(const QString &cacheDir) : cacheDir_(cacheDir) {}

StagedUnpack::~StagedUnpack() {
  pipeline_.stop();
  writeback_.stop();
  // Not QTemporaryDir's own removal: an archive's read-only folders would
  // keep the tree (the old viewer too) in the cache. A bundle left here is
  // the staged one that never went live, or the replaced one that the look
  // right before the swap found unused; one that a process started since
  // uses is kept by the commit's owner. A swap whose putting back failed
  // too left the only whole trees here: the next start puts one back.
  if (!staging_ || !staging_->isValid() || keep_ ||
      set_aside::holdsTree(cacheDir_, staging_->path()))
    return;
  remove_own_tree(staging_->path());
}

void StagedUnpack::fail(Failure part, const QString &why) {
  if (failure_ == Failure::None) {
    failure_ = part;
    why_ = why;
  }
  pipeline_.stop();
  writeback_.stop();
}

bool StagedUnpack::stagesFailed() const {
  return pipeline_.ended() && (pipeline_.tarStatus() != 0 || pipeline_.decompressorStatus() != 0);
}

bool StagedUnpack::failed() const {
  return failure_ != Failure::None || stagesFailed() || pipeline_.judgedStop();
}

void StagedUnpack::failByBounds() {
  switch (bounds_.verdict()) {
  case ListingBounds::Verdict::Go:
    break;
  case ListingBounds::Verdict::Refused:
    fail(Failure::Refused, bounds_.why());
    break;
  case ListingBounds::Verdict::Bound:
    fail(Failure::Bound, bounds_.why());
    break;
  }
}

void StagedUnpack::takeVerdict() {
  if (failure_ != Failure::None || !pipeline_.judgedStop() || pipeline_.ended())
    return;
  // The watcher has ended the stages; once they are reaped the bounds are
  // this thread's again.
  QString why;
  const bool reached = pipeline_.finish(&why);
  writeback_.stop();
  failByBounds();
  if (!reached)
    fail(Failure::Pipeline, why);
}

bool StagedUnpack::start(bool keepArchive, QString *error) {
  staging_.reset(new QTemporaryDir(QDir(cacheDir_).filePath(
      QString::fromLatin1(cache_state::kStagingPrefix) + QStringLiteral("XXXXXX"))));
  if (!staging_->isValid()) {
    fail(Failure::Staging,
         QStringLiteral("Staging-Verzeichnis nicht anlegbar: %1").arg(staging_->errorString()));
    *error = why_;
    return false;
  }
  staging_->setAutoRemove(false);
  root_ = staging_->filePath(QStringLiteral("root"));
  if (mkdir(QFile::encodeName(root_).constData(), 0755) != 0) {
    fail(Failure::Staging, QStringLiteral("Staging-Verzeichnis nicht anlegbar"));
    *error = why_;
    return false;
  }
  tags_.reset(new TagStream(cache_files::kViewerArchive));
  batch_.reserve(kBatchBytes + (64 << 10));
  if (keepArchive) {
    freeBytes(root_, &block_);
    archive_.setFileName(archivePath());
    if (!archive_.open(QIODevice::WriteOnly)) {
      fail(Failure::Staging, QStringLiteral("Can't open %1").arg(archivePath()));
      *error = why_;
      return false;
    }
    return true;
  }
  return startTar(error);
}

bool StagedUnpack::startTar(QString *error) {
  qint64 block = 4096;
  const qint64 freeAtStart = freeBytes(root_, &block);
  bounds_ = ListingBounds(freeAtStart, block);
  if (bounds_.checkRoom(freeAtStart) != ListingBounds::Verdict::Go) {
    fail(Failure::Bound, bounds_.why());
    *error = why_;
    return false;
  }
  // Judged on the pipeline's watcher thread, which alone touches the
  // bounds while the stages run: every listing line as tar writes it, and
  // the free space on a schedule of its own, whether bytes arrive or not.
  UnpackPipeline::Judge judge;
  judge.listing = [this, root = root_](const char *d, qint64 n) {
    bounds_.feed(d, n);
    // What the listed members will take, and what is free now.
    return bounds_.checkRoom(freeBytes(root, nullptr)) == ListingBounds::Verdict::Go;
  };
  judge.tick = [this, root = root_] {
    return bounds_.checkRoom(freeBytes(root, nullptr)) == ListingBounds::Verdict::Go;
  };
  QString why;
  if (!pipeline_.start(decompressor(), root_, std::move(judge), &why)) {
    fail(Failure::Pipeline, why);
    *error = why_;
    return false;
  }
  writeback_.start(root_);
  return true;
}

QString StagedUnpack::archivePath() const {
  return staging_ ? staging_->filePath(QString::fromLatin1(cache_files::kViewerArchive))
                  : QString();
}

bool StagedUnpack::announce(qint64 size) {
  if (archive_.fileName().isEmpty() || size <= 0 || failed())
    return !failed();
  if (size > kMaxUnpackedBytes)
    fail(Failure::Bound, tooLarge());
  else if (!roomFor(size))
    fail(Failure::Bound, tooLittleRoom());
  return !failed();
}

bool StagedUnpack::roomFor(qint64 bytes) const {
  const qint64 free = freeBytes(root_, nullptr);
  return free < 0 || free - (bytes + block_ - 1) / block_ * block_ >= kMinFreeCacheBytes;
}

void StagedUnpack::storeBatch() {
  if (archive_.fileName().isEmpty())
    return;
  const qint64 n = batch_.size();
  if (n > 0 && failure_ == Failure::None) {
    if (size_ > kMaxUnpackedBytes)
      fail(Failure::Bound, tooLarge());
    else if (!roomFor(n))
      fail(Failure::Bound, tooLittleRoom());
    else if (!archive_.isOpen() || archive_.write(batch_) != n)
      fail(Failure::Staging,
           roomFor(0) ? QStringLiteral("Laenge %1 -> Abbruch").arg(size_) : tooLittleRoom());
  }
  batch_.resize(0);
}

bool StagedUnpack::write(const char *data, qint64 size) {
  takeVerdict();
  if (failed())
    return false;
  if (size <= 0)
    return true;
  size_ += size;
  if (!archive_.fileName().isEmpty()) {
    // Stored a batch at a time, each only when it leaves the floor free;
    // the first one waits for the size the transport announces with its
    // first bytes (announce()).
    batch_.append(data, int(size));
    if (batch_.size() >= kBatchBytes)
      storeBatch();
    return !failed();
  }
  // The web route brings one TLS record at a time: gathered, the tag pass,
  // the poll and the decompressor's wake-up come once per batch, not per
  // 4 KiB.
  if (batch_.isEmpty() && size >= kBatchBytes) {
    tags_->push(data, size, [this](const char *d, qint64 n) { toTar(d, n); });
    return !failed();
  }
  batch_.append(data, int(size));
  if (batch_.size() >= kBatchBytes)
    flushBatch();
  return !failed();
}

void StagedUnpack::flushBatch() {
  if (batch_.isEmpty() || !tags_)
    return;
  tags_->push(batch_.constData(), batch_.size(), [this](const char *d, qint64 n) { toTar(d, n); });
  batch_.resize(0);
}

void StagedUnpack::toTar(const char *data, qint64 size) {
  takeVerdict();
  if (failure_ != Failure::None)
    return;
  if (pipeline_.takesInput())
    pipeline_.send(data, size);
  takeVerdict();
  // The decompressor stopped reading: the stages are ending, and how they
  // end tells whether the rest of the transfer is still wanted. After a
  // clean end the rest is dropped, and the checks report in their usual
  // order.
  if (!pipeline_.takesInput() && !pipeline_.ended() && failure_ == Failure::None)
    endStages();
}

void StagedUnpack::endStages() {
  QString why;
  if (!pipeline_.finish(&why))
    fail(Failure::Pipeline, why);
  writeback_.stop();
}

bool StagedUnpack::closeArchive(QString *error) {
  storeBatch();
  if (archive_.isOpen()) {
    const bool flushed = archive_.flush();
    archive_.close();
    if (!flushed || archive_.error() != QFileDevice::NoError)
      fail(Failure::Staging, QStringLiteral("Laenge %1 -> Abbruch").arg(size_));
  }
  if (failure_ == Failure::Staging) {
    *error = why_;
    return false;
  }
  return true;
}

bool StagedUnpack::finishUnpack(QString *error) {
  if (!staging_ || !tags_) {
    *error = QStringLiteral("Archiv nicht ausgepackt");
    return false;
  }
  takeVerdict();
  const auto sink = [this](const char *d, qint64 n) { toTar(d, n); };
  flushBatch();
  if (!archive_.fileName().isEmpty()) {
    // The staged copy was checked; only now does it reach the decompressor.
    QFile in(archivePath());
    if (failure_ != Failure::None) {
      *error = why_;
      return false;
    }
    if (archive_.isOpen() || !in.open(QIODevice::ReadOnly)) {
      *error = QStringLiteral("Datei nicht lesbar: %1").arg(archivePath());
      return false;
    }
    if (!startTar(error)) {
      in.close();
      QFile::remove(archivePath());
      return false;
    }
    QByteArray buf(1 << 20, Qt::Uninitialized);
    const qint64 total = in.size();
    qint64 fed = 0;
    for (qint64 n; pipeline_.takesInput() && (n = in.read(buf.data(), buf.size())) > 0;) {
      tags_->push(buf.constData(), n, sink);
      fed += n;
      // The decompressor takes the copy as fast as it unpacks it: the share
      // fed is the share unpacked, up to what the pipes hold.
      if (feedProgress)
        feedProgress(fed, total);
    }
  }
  tags_->finish(sink);
  if (!pipeline_.ended() && failure_ == Failure::None) {
    writeback_.hurry();
    endStages();
  }
  QFile::remove(archivePath());
  // When tar stopped early only the lines that came are judged.
  if (failure_ == Failure::None) {
    bounds_.finish();
    failByBounds();
  }
  // tar's own code tells most; a decompressor that failed alone (a stream
  // cut at a block border) fails the unpack as well.
  if (failure_ == Failure::None && stagesFailed()) {
    const int status =
        pipeline_.tarStatus() != 0 ? pipeline_.tarStatus() : pipeline_.decompressorStatus();
    fail(Failure::Stages, QStringLiteral("tar fehlgeschlagen (%1): %2")
                              .arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1)
                              .arg(QString::fromLocal8Bit(pipeline_.errorText()).trimmed()));
  }
  if (failure_ == Failure::None && bounds_.members() == 0)
    fail(Failure::Content, QStringLiteral("Archiv ist leer"));
  if (failure_ == Failure::None) {
    if (const QString why = checkUnpackedTree(root_); !why.isEmpty())
      fail(Failure::Content, why);
  }
  if (failure_ == Failure::None) {
    const QString viewer =
        QDir(root_).filePath(QString::fromLatin1(cache_files::kViewerExecutable));
    QFileInfo vi(viewer);
    if (vi.isSymLink() || !vi.isFile() || !vi.isExecutable())
      fail(Failure::Content, QStringLiteral("Archiv enthaelt keine ausfuehrbare Anwendung %1")
                                 .arg(QString::fromLatin1(cache_files::kViewerExecutable)));
  }
  if (failure_ != Failure::None) {
    *error = why_;
    return false;
  }
  return true;
}

} // namespace unpack
