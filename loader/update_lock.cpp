#include "loader/update_lock.h"

#include "core/directory_tree.h"
#include "core/log/logging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cache_state {

namespace {

// How often a waiting start looks whether the update lock is free.
constexpr int kLockPollMs = 20;
// How often an entry in the place of the lock file is replaced before the
// lock counts as not to be had.
constexpr int kReplaceTries = 8;

} // namespace

UpdateLock::UpdateLock(const QString &cacheDir)
    : cacheDir_(cacheDir),
      path_(QFile::encodeName(QDir(cacheDir).filePath(QStringLiteral(".update.lock")))) {}

UpdateLock::~UpdateLock() = default;

bool UpdateLock::open() {
  if (fd_)
    return true;
  // Never inherited: a viewer or tar started meanwhile would hold it on.
  for (int tries = 0;; ++tries) {
    int fd;
    do
      fd = ::open(path_.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    while (fd < 0 && errno == EINTR);
    openError_ = fd < 0 ? errno : 0;
    fd_.reset(fd);
    // A link or a folder in its place would stop every update for good; the
    // cache is the loader's own, so the lock file takes the place.
    if (fd_ || (openError_ != ELOOP && openError_ != EISDIR) || tries == kReplaceTries ||
        !replaceEntry())
      return fd_.valid();
  }
}

bool UpdateLock::replaceEntry() {
  // Starts that all find it replace it one at a time (a lock on the cache
  // directory), each only what is still no file: never the lock file that
  // another start put there and may hold.
  UniqueFd dir(
      ::open(QFile::encodeName(cacheDir_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return false;
  // Where the file system has no such lock, unserialised.
  while (::flock(dir.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat st;
  if (::lstat(path_.constData(), &st) != 0 || !(S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)))
    return true; // replaced meanwhile
  // Moved aside, so the name is free at once whatever the removal does.
  const QByteArray aside = path_ + '-' + QByteArray::number(qint64(::getpid())) + '-' +
                           QByteArray::number(QRandomGenerator::global()->generate64(), 16);
  if (::rename(path_.constData(), aside.constData()) != 0) {
    const int e = errno;
    log_message("Sperrdatei %s nicht ersetzbar: %s\n", path_.constData(), std::strerror(e));
    errno = e;
    return false;
  }
  dir.reset();
  log_message("Sperrdatei %s ersetzt: %s\n", path_.constData(), std::strerror(openError_));
  if (S_ISDIR(st.st_mode) ? !remove_own_tree(QFile::decodeName(aside))
                          : ::unlink(aside.constData()) != 0)
    log_message("%s nicht entfernbar\n", aside.constData());
  return true;
}

bool UpdateLock::lockNow(int operation) {
  for (int tries = 0;; ++tries) {
    int rc;
    do
      rc = ::flock(fd_.get(), operation | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    // A lock on a file that no longer has the name (removed by hand while
    // this start waited) would hold nobody.
    if (rc != 0 || namesLockedFile())
      return rc == 0;
    fd_.reset();
    if (tries == kReplaceTries || !open())
      return false;
  }
}

bool UpdateLock::namesLockedFile() const {
  struct stat held, named;
  return ::fstat(fd_.get(), &held) == 0 && ::lstat(path_.constData(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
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

QByteArray UpdateLock::liveHolder() const {
  char buf[24] = {};
  const ssize_t n = ::pread(fd_.get(), buf, sizeof buf - 1, 0);
  QByteArray pid;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i)
    pid += buf[i];
  // The file keeps the pid of whatever start last updated, long gone
  // perhaps (or not yet replaced by the holder that just took it).
  bool ok = false;
  const qlonglong number = pid.toLongLong(&ok);
  if (!ok || number <= 0 || number > std::numeric_limits<pid_t>::max() ||
      (::kill(pid_t(number), 0) != 0 && errno != EPERM))
    return QByteArray();
  return pid;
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
                                  const std::function<void(bool update)> &waiting) {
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
  // What the log and the box last said this start waits for: an update (the
  // lock held exclusively) or starts that only launch (held shared).
  enum class Awaited { Nothing, Launches, Update };
  Awaited awaited = Awaited::Nothing;
  const auto ended = [&awaited] {
    if (awaited == Awaited::Update)
      log_message("Update des anderen Starts beendet\n");
    else if (awaited == Awaited::Launches)
      log_message("Andere Starts haben Tolvar gestartet\n");
  };
  // The holder shows that it moves by the time of the file. Only changes
  // count, as this process sees them: the clock of a file server may differ.
  struct stat st {};
  ::fstat(fd_.get(), &st);
  timespec seen = st.st_mtim;
  QElapsedTimer still;
  still.start();
  for (;;) {
    Awaited now = Awaited::Update;
    if (lockNow(LOCK_SH)) {
      hold_ = Hold::Shared;
      if (suffices && suffices())
        break;
      if (acquire())
        break;
      now = Awaited::Launches;
    } else if (errno != EWOULDBLOCK) {
      qWarning("Update-Sperre nicht erhalten: %s, starte vorhandene Version", std::strerror(errno));
      return Hold::None;
    }
    if (now != awaited) {
      ended();
      awaited = now;
      if (now == Awaited::Launches) {
        log_message("Warte, bis andere Starts Tolvar gestartet haben\n");
      } else {
        const QByteArray pid = liveHolder();
        if (pid.isEmpty())
          log_message("Warte auf das Update eines anderen Starts\n");
        else
          log_message("Warte auf das Update eines anderen Starts (Prozess %s)\n", pid.constData());
      }
      if (waiting)
        waiting(now == Awaited::Update);
      still.restart();
    }
    if (::fstat(fd_.get(), &st) == 0 &&
        (st.st_mtim.tv_sec != seen.tv_sec || st.st_mtim.tv_nsec != seen.tv_nsec)) {
      seen = st.st_mtim;
      still.restart();
    } else if (still.elapsed() >= kStuckHolderMs) {
      const long long s = still.elapsed() / 1000;
      const QByteArray pid = liveHolder();
      if (awaited == Awaited::Launches)
        log_message("Andere Starts zeigen seit %lld s keinen Fortschritt\n", s);
      else if (pid.isEmpty())
        log_message("Update eines anderen Starts zeigt seit %lld s keinen Fortschritt\n", s);
      else
        log_message("Update von Prozess %s zeigt seit %lld s keinen Fortschritt\n", pid.constData(),
                    s);
      qWarning("%s", "Update-Sperre nicht erhalten, starte vorhandene Version");
      return Hold::None;
    }
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    ::usleep(kLockPollMs * 1000);
  }
  ended();
  return hold_;
}

} // namespace cache_state
