#include "loader/update_lock.h"

#include "core/log/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cache_state {

namespace {

// How often a waiting start looks whether the update lock is free.
constexpr int kLockPollMs = 20;

} // namespace

UpdateLock::UpdateLock(const QString &cacheDir)
    : cacheDir_(cacheDir),
      path_(QFile::encodeName(QDir(cacheDir).filePath(QStringLiteral(".update.lock")))) {}

UpdateLock::~UpdateLock() = default;

bool UpdateLock::open() {
  if (fd_)
    return true;
  // Never inherited: a viewer or tar started meanwhile would hold it on.
  int fd;
  do
    fd = ::open(path_.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  while (fd < 0 && errno == EINTR);
  openError_ = fd < 0 ? errno : 0;
  fd_.reset(fd);
  return fd_.valid();
}

bool UpdateLock::lockNow(int operation) {
  int rc;
  do
    rc = ::flock(fd_.get(), operation | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void UpdateLock::becomeHolder() {
  hold_ = Hold::Exclusive;
  // For the log of a waiting start only: whatever was there goes.
  const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
  if (::ftruncate(fd_.get(), 0) != 0 ||
      ::pwrite(fd_.get(), pid.constData(), size_t(pid.size()), 0) < 0)
    log_message("Sperrdatei nicht beschreibbar: %s\n", std::strerror(errno));
  renewed_.invalidate();
  renew();
  // Boxes that wait for the user run an event loop: the holder lives.
  if (!QCoreApplication::instance())
    return;
  beat_.reset(new QTimer);
  beat_->setInterval(kRenewLockMs);
  QObject::connect(beat_.get(), &QTimer::timeout, [this] { renew(); });
  beat_->start();
}

void UpdateLock::renew() {
  if (hold_ != Hold::Exclusive || (renewed_.isValid() && renewed_.elapsed() < kRenewLockMs / 2))
    return;
  renewed_.start();
  ::futimens(fd_.get(), nullptr);
}

QByteArray UpdateLock::holderText() const {
  char buf[24] = {};
  const ssize_t n = ::pread(fd_.get(), buf, sizeof buf - 1, 0);
  QByteArray pid;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i)
    pid += buf[i];
  return pid.isEmpty() ? QByteArray("?") : pid;
}

bool UpdateLock::acquire() {
  if (hold_ == Hold::Exclusive)
    return true;
  if (!open())
    return false;
  // flock converts a shared lock by dropping it first.
  if (!lockNow(LOCK_EX)) {
    hold_ = Hold::None;
    return false;
  }
  becomeHolder();
  return true;
}

bool UpdateLock::tryShared() {
  if (hold_ != Hold::None)
    return true;
  if (!open())
    return true;
  if (!lockNow(LOCK_SH))
    return false;
  hold_ = Hold::Shared;
  return true;
}

UpdateLock::Hold UpdateLock::take(const std::function<bool()> &suffices,
                                  const std::function<void()> &waiting) {
  if (!open()) {
    // Not another loader: the lock file cannot be made, so say why.
    const QByteArray dir = QFile::encodeName(cacheDir_);
    const int e = ::faccessat(AT_FDCWD, dir.constData(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
    const QByteArray why =
        e ? QByteArray(std::strerror(e))
          : "Sperrdatei nicht anlegbar: " + QByteArray(std::strerror(openError_));
    qWarning("Update-Sperre nicht erhalten: Cache Verzeichnis '%s' nicht beschreibbar (%s), "
             "starte vorhandene Version",
             dir.constData(), why.constData());
    return Hold::None;
  }
  if (acquire())
    return hold_;
  log_message("Warte auf das Update eines anderen Starts (Prozess %s)\n", holderText().constData());
  if (waiting)
    waiting();
  // The holder shows that it moves by the time of the file. Only changes
  // count, as this process sees them: the clock of a file server may differ.
  struct stat st {};
  ::fstat(fd_.get(), &st);
  timespec seen = st.st_mtim;
  QElapsedTimer still;
  still.start();
  for (;;) {
    if (lockNow(LOCK_SH)) {
      hold_ = Hold::Shared;
      if (suffices && suffices())
        break;
      if (acquire())
        break;
    } else if (errno != EWOULDBLOCK) {
      qWarning("Update-Sperre nicht erhalten: %s, starte vorhandene Version", std::strerror(errno));
      return Hold::None;
    }
    if (::fstat(fd_.get(), &st) == 0 &&
        (st.st_mtim.tv_sec != seen.tv_sec || st.st_mtim.tv_nsec != seen.tv_nsec)) {
      seen = st.st_mtim;
      still.restart();
    } else if (still.elapsed() >= kStuckHolderMs) {
      log_message("Update von Prozess %s zeigt seit %lld s keinen Fortschritt\n",
                  holderText().constData(), static_cast<long long>(still.elapsed() / 1000));
      qWarning("%s", "Update-Sperre nicht erhalten, starte vorhandene Version");
      return Hold::None;
    }
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    ::usleep(kLockPollMs * 1000);
  }
  log_message("Update des anderen Starts beendet\n");
  return hold_;
}

} // namespace cache_state
