#include "config/config_file.h"

#include "config/archiv_list.h"
#include "config/config_file_text.h"
#include "config/io/key_access.h"
#include "config/keyword_lines.h"
#include "config/permissions.h"
#include "config/permissions_section.h"
#include "config/subkey.h"
#include "core/config_record.h"
#include "core/gui/tolvar_core.h"
#include "core/loader_globals.h"
#include "core/unique_fd.h"

#include <QCoreApplication>
#include <QFile>
#include <QString>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QByteArray unrecognisedConfigLines;

namespace {
// What did not fit into unrecognisedConfigLines: the kept part's size and the
// bytes left out since.
int g_unrecognisedKept = 0;
qint64 g_unrecognisedLeftOut = 0;
} // namespace

void resetConfigFileState() {
  unrecognisedConfigLines = QByteArray();
  g_unrecognisedKept = 0;
  g_unrecognisedLeftOut = 0;
  resetKeywordLineState();
}

const char *matchKeyPrefix(const char *line, const char *keyword) {
  if (!line || !keyword)
    return nullptr;
  const size_t n = std::strlen(keyword);
  if (std::strncmp(line, keyword, n) != 0)
    return nullptr;
  // The separator and at least one character after it.
  if (line[n] == '\0' || line[n + 1] == '\0')
    return nullptr;
  return line + n + 1;
}

namespace {

void reportUnrecognised(ConfigReading &r, const char *line) {
  if (r.interactive) {
    if (cfg::show_debug_messages)
      message_box(1, QStringLiteral("Unbekannte Option in Konfigurationsdatei ") +
                         QString::fromUtf8(r.path) + QStringLiteral(":\n") +
                         QString::fromUtf8(line));
  } else {
    if (unrecognisedConfigLines.isEmpty())
      g_unrecognisedLeftOut = 0; // cleared by its reader
    const qint64 size = qint64(std::strlen(line)) + 1;
    if (g_unrecognisedLeftOut == 0 &&
        unrecognisedConfigLines.size() + size <= kMaxUnrecognisedConfigBytes) {
      unrecognisedConfigLines += line;
      unrecognisedConfigLines += '\n';
      return;
    }
    if (g_unrecognisedLeftOut == 0)
      g_unrecognisedKept = unrecognisedConfigLines.size();
    g_unrecognisedLeftOut += size;
    unrecognisedConfigLines.truncate(g_unrecognisedKept);
    unrecognisedConfigLines += "... " + QByteArray::number(g_unrecognisedLeftOut) +
                               " more bytes of unrecognised lines left out\n";
  }
}

void keywordLine(ConfigReading &r, const char *line) {
  if (matchKeywordLine(line, r))
    return;
  // A newer file may hold keys this reader does not know: every line with
  // "=" counts as taken, whatever the setter answers. Its "no such key" and
  // "no =" share one code, so the line itself tells them apart.
  if (r.fileVersion > 0 && std::strchr(line, '=')) {
    setConfigFromLine(QString::fromUtf8(line));
    return;
  }
  reportUnrecognised(r, line);
}

void sectionHead(ConfigReading &r, const char *line) {
  const char *close = std::strchr(line, ']');
  if (!close) {
    reportUnrecognised(r, line);
    return;
  }
  const QString name = QString::fromUtf8(line + 1, int(close - line - 1)).simplified().toUpper();
  if (name.contains(QLatin1Char(':')))
    r.state = kSectionOther;
  else if (name == QLatin1String("FILE"))
    r.state = kSectionFile;
  else if (name == QLatin1String("ARCHIVES"))
    r.state = kSectionArchives;
  else if (name == QLatin1String("SETTINGS"))
    r.state = kSectionSettings;
  else if (name == QLatin1String("RECEIVER"))
    r.state = kSectionReceiver;
  else if (name == QLatin1String("CDBURNER"))
    r.state = kSectionCdBurner;
  else if (name == QLatin1String("WORKLIST"))
    r.state = kSectionWorklist;
  else if (name == QLatin1String("PERMISSIONS")) {
    // Rights come only from the viewer's own file, named as the viewer opens
    // it, and only when nobody but its owner (this user or root) could have
    // written it: whoever places the file would otherwise grant the rights.
    r.state = kSectionOther;
    if (r.path == "kalmiran.cfg") {
      if (r.safeForPermissions)
        r.state = kSectionPermissions;
      else
        qWarning("%s", "[PERMISSIONS] in kalmiran.cfg ignoriert: keine regulaere Datei dieses "
                       "Benutzers oder von root, die nur ihr Eigentuemer schreiben kann");
    }
  } else
    r.state = kSectionOther;
}

void dispatch(ConfigReading &r, const char *line) {
  switch (r.state) {
  case kSectionFile:
    if (std::strncmp(line, "version=", 8) == 0)
      r.fileVersion = cfgtext::atoiC(line + 8);
    break;
  case kSectionArchives:
    applyArchivePathLine(line, r.archives);
    break;
  case kSectionCdBurner:
    applyCdBurnerPathLine(line);
    break;
  case kSectionSettings:
    if (setConfigFromLine(QString::fromUtf8(line)) != ConfigStored)
      keywordLine(r, line);
    break;
  case kSectionPermissions:
    applyPermissionLine(line);
    break;
  case kSectionNone:
    keywordLine(r, line);
    break;
  default: // [RECEIVER], [WORKLIST] and unknown sections
    break;
  }
}

ARCHIV *defineDicomdirArchiv() {
  return archivList.defineArchiv(
      "@DICOMDIR", QCoreApplication::translate("networkconfig", "Externe CD"), QString(), -1);
}

void afterLastLine(ConfigReading &r) {
  if (!r.archives.empty()) {
    archivList.clear();
    for (auto &a : r.archives)
      archivList.archives.append(a.release());
    r.archives.clear();
    defineDicomdirArchiv();
  }
  cfg::token_size = qBound(32, cfg::token_size, 512);
  cfg::font_size = qBound(8, cfg::font_size, 100);
  if (r.legacyArchive)
    defineDicomdirArchiv();
  if (rights_loaded &&
      (netz_name == QLatin1String("varnokprod") || netz_name == QLatin1String("varnokintg") ||
       netz_name == QLatin1String("dorvik"))) {
    archivList.setAllMandantenEnabled(false);
    if (!permission_mandanten.isEmpty()) {
      archivList.applyMandantList(QStringList(permission_mandanten));
      archivList.refreshCurrent();
    }
  }
}

} // namespace

void readConfigFile(bool interactive, const char *path) {
  if (!path)
    return;
  // The checks below are made on the open file that is then read, so the
  // file cannot be swapped between the check and the reading.
  const QByteArray name = QFile::encodeName(QString::fromUtf8(path));
  bool followedLink = false;
  UniqueFd fd(::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd && errno == ELOOP) {
    followedLink = true; // a link is still read, but grants no rights
    fd.reset(::open(name.constData(), O_RDONLY | O_CLOEXEC));
  }
  if (!fd)
    return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode))
    return;
  QFile file;
  if (!file.open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
    return;
  fd.release(); // the file closes it

  ConfigReading r;
  r.interactive = interactive;
  r.path = QByteArray(path);
  r.safeForPermissions = !followedLink && S_ISREG(st.st_mode) &&
                         (st.st_uid == ::geteuid() || st.st_uid == 0) &&
                         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;

  char buffer[kConfigLineBuffer];
  while (!file.atEnd()) {
    // At most kConfigLineBuffer - 1 bytes; a longer line comes in pieces.
    const qint64 got = file.readLine(buffer, sizeof buffer);
    if (got <= 0)
      break;
    buffer[sizeof buffer - 1] = '\0';
    if (char *lf = std::strrchr(buffer, '\n'))
      *lf = '\0';
    if (buffer[0] == '#')
      continue;
    size_t len = std::strlen(buffer);
    while (len > 0 && buffer[len - 1] == '\r')
      buffer[--len] = '\0';
    while (len > 0 && buffer[len - 1] == ' ')
      buffer[--len] = '\0';
    if (len == 0)
      continue;
    if (buffer[0] == '[')
      sectionHead(r, buffer);
    else
      dispatch(r, buffer);
  }
  file.close();
  afterLastLine(r);
}
