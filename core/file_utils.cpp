/*
 * Helpers for single files: the desktop folder, new directories and empty files, free disk space,
 * an option text written over a marker inside a file, and a likely spelling for a missing name.
 * The functions hardly call each other; what links them is process-wide state. free_disk_space
 * records its figures in two globals, find_file_alternative keeps the user's answers in two flags,
 * and reset_utilities_state puts all four back.
 */
#include "core/file_utils.h"

#include "core/program_boxes_iface.h"
#include "core/tag_area.h"
#include "core/texts.h"
#include "core/unique_fd.h"

#include <QFile>
#include <QIODevice>
#include <QMessageBox>
#include <QObject>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

int64_t free_disk_space_kb = 0;
int64_t disk_block_size = 0;

namespace {
// Set by the "yes to all" answer in find_file_alternative; later alternatives are then returned
// without a question.
bool useAlternativeWithoutAsking = false;
// Set when the user declines further notices; a missing name without an alternative then gives the
// empty result silently.
bool dontReportMissing = false;
} // namespace

char *desktop_dir() {
  if (!qEnvironmentVariableIsSet("HOME"))
    return nullptr;
  // A folder that is already there makes mkdir fail with EEXIST, so its result is not looked at
  // and the path is returned either way.
  QByteArray path = qgetenv("HOME") + "/Desktop";
  ::mkdir(path.constData(), 0777);
  return clone_bytes(path);
}

QString desktop_dir_qstring() {
  char *p = desktop_dir();
  if (!p)
    return QString();
  QString s = QFile::decodeName(p);
  // The array belongs to this function, and decodeName has already made its own string from it.
  delete[] p;
  return s;
}

int make_dir(const char *path) {
  if (!path)
    return -1;
  struct stat st;
  // stat follows links and the type is not checked, so a regular file at the path gives 0 too.
  // Below, mkdir makes the last part only: the parent must exist.
  if (::stat(path, &st) == 0)
    return 0;
  return ::mkdir(path, 0777);
}

int create_empty_file(const QString &path) {
  const QByteArray p = QFile::encodeName(path);
  // A new file is owner-only whatever the umask; an existing one keeps its
  // mode. A link at the path is never followed.
  const UniqueFd created(
      ::open(p.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (created)
    return ::fchmod(created.get(), 0600) != 0 ? errno : 0;
  // O_EXCL fails with EEXIST for a name already present, a link included, and only that leads to
  // the second open. That one has no O_CREAT, so a file that vanished in between gives ENOENT and
  // is not created.
  if (errno != EEXIST)
    return errno;
  const UniqueFd existing(::open(p.constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  return existing ? 0 : errno;
}

int64_t free_disk_space(const char *path) {
  struct statvfs st;
  if (!path || ::statvfs(path, &st) != 0) {
    free_disk_space_kb = 9000000;
    return 9000000;
  }
  // f_bavail counts in units of f_frsize; f_bsize serves only where that is reported as 0.
  disk_block_size = int64_t(st.f_frsize ? st.f_frsize : st.f_bsize);
  free_disk_space_kb = disk_block_size * int64_t(st.f_bavail / 1024);
  return int64_t(st.f_bavail) * disk_block_size;
}

int patch_file_marker(const char *path, const char *optionText, const char *marker) {
  if (!path || !*path || !optionText || !*optionText || !marker || !*marker)
    return -1;
  const UniqueFd fd(::open(path, O_RDWR | O_CLOEXEC));
  if (!fd)
    return -1;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || st.st_size <= 0)
    return -1;
  const size_t length = size_t(st.st_size);
  // The mapping is shared, so the memcpy below changes the file itself; its length stays the same.
  void *map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED)
    return -1;
  int result = -1;
  const char *data = static_cast<const char *>(map);
  const size_t markerLen = std::strlen(marker);
  if (length > 100) {
    // A file of 150 bytes is searched at offsets 0 to 49. The first match ends the search, whether
    // or not the text could be written there.
    for (size_t off = 0; off < length - 100; ++off) {
      if (off + markerLen > length || std::memcmp(data + off, marker, markerLen) != 0)
        continue;
      // The text with its NUL must stay inside the tag area and the file.
      const size_t need = std::strlen(optionText) + 1;
      const size_t room = std::min(size_t(tag::kAreaSize), length - off);
      if (optionText[0] == '-' && need <= room) {
        std::memcpy(static_cast<char *>(map) + off, optionText, need);
        result = 0;
      }
      break;
    }
  }
  ::munmap(map, length);
  return result;
}

QString find_file_alternative(const QString &name) {
  if (QFile::exists(name))
    return name;
  QString candidate = name;
  QString alternative;
  // Blanks go one at a time and the first existing name wins: "scan  " is tried as "scan " and
  // then as "scan".
  while (candidate.endsWith(QLatin1Char(' '))) {
    candidate.chop(1);
    if (QFile::exists(candidate)) {
      alternative = candidate;
      break;
    }
  }
  if (alternative.isEmpty()) {
    // No shortened name existed, so candidate has lost all its trailing blanks here: "scan  " is
    // now tried as "scan.".
    candidate += QLatin1Char('.');
    if (QFile::exists(candidate))
      alternative = candidate;
  }
  if (alternative.isEmpty()) {
    if (!dontReportMissing) {
      int r = showMessageBox(3,
                             QObject::tr("Die Datei '%1' existiert nicht.\n\nWollen Sie diese "
                                         "Meldung weiterhin bekommen?")
                                 .arg(name),
                             QMessageBox::No, QMessageBox::Yes);
      if (r == QMessageBox::No)
        dontReportMissing = true;
    }
    return QString();
  }
  if (useAlternativeWithoutAsking)
    return alternative;
  int r = showMessageBox(2,
                         QObject::tr("Die Datei '%1' existiert nicht.\nDie Automatische Korrektur "
                                     "hat die Datei '%2' als Alternative ausgewählt.\nSoll die "
                                     "Alternative benutzt werden?")
                             .arg(name, alternative),
                         QMessageBox::No, QMessageBox::Yes, QMessageBox::YesToAll);
  if (r == QMessageBox::No)
    return QString();
  if (r == QMessageBox::YesToAll)
    useAlternativeWithoutAsking = true;
  return alternative;
}

void reset_dont_ask_flags() {
  useAlternativeWithoutAsking = false;
  dontReportMissing = false;
}

void utils::loesche_patient_aus_cache(const QString &path) {
  const QString pid = path + QStringLiteral(".pid");
  QFile f(pid);
  if (!f.open(QIODevice::ReadOnly))
    qWarning("utils::loesche_patient_aus_cache Datei %s existiert nicht, Abbruch\n",
             QFile::encodeName(pid).constData());
}

void reset_utilities_state() {
  reset_dont_ask_flags();
  free_disk_space_kb = 0;
  disk_block_size = 0;
}
