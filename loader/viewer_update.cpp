#include "loader/viewer_update.h"

#include "core/settings.h"
#include "loader/file_functions.h"
#include "core/logging.h"
#include "loader/options.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace update {

namespace {

const char kStagingPrefix[] = ".staging-";

// tar decompresses with the parallel bzip2 when the machine has it.
QStringList compressionArgs() {
  if (!QStandardPaths::findExecutable(QStringLiteral("lbzip2")).isEmpty())
    return {QStringLiteral("-I"), QStringLiteral("lbzip2")};
  return {QStringLiteral("-j")};
}

bool runTar(const QStringList &args, QByteArray *out, QString *error) {
  QProcess p;
  p.setProgram(QStringLiteral("tar"));
  p.setArguments(compressionArgs() + args);
  p.setProcessChannelMode(out ? QProcess::SeparateChannels : QProcess::MergedChannels);
  p.start();
  if (!p.waitForStarted(30000)) {
    *error = QStringLiteral("tar konnte nicht gestartet werden");
    return false;
  }
  QByteArray collected;
  while (!p.waitForFinished(1000)) {
    if (p.state() == QProcess::NotRunning)
      break;
    if (out)
      collected += p.readAllStandardOutput();
    else
      p.readAll();
  }
  if (out) {
    collected += p.readAllStandardOutput();
    *out = collected;
  }
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    *error = QStringLiteral("tar fehlgeschlagen (%1): %2")
                 .arg(p.exitCode())
                 .arg(QString::fromLocal8Bit(p.readAllStandardError()).trimmed());
    return false;
  }
  return true;
}

bool hasDotDot(const QString &path) {
  const auto parts = path.split(QLatin1Char('/'));
  return parts.contains(QStringLiteral(".."));
}

// Does `target`, seen from the directory of member `name`, stay inside the tree?
bool linkStaysInside(const QString &name, const QString &target) {
  if (target.startsWith(QLatin1Char('/')))
    return false;
  QString dir = QFileInfo(name).path();
  QString joined = QDir::cleanPath(dir + QLatin1Char('/') + target);
  return joined != QLatin1String("..") && !joined.startsWith(QLatin1String("../")) &&
         !joined.startsWith(QLatin1Char('/'));
}

bool isInside(const QString &path, const QString &root) {
  return path == root || path.startsWith(root + QLatin1Char('/'));
}

// After unpacking: nothing in the tree may resolve outside it, and nothing
// may stay writable for group or others (the viewer runs from here).
QString checkUnpackedTree(const QString &root) {
  const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFileInfo fi(path);
    if (fi.isSymLink()) {
      QString resolved = fi.canonicalFilePath();
      if (resolved.isEmpty()) {
        // Dangling: resolve the directory it sits in, then the target text.
        char buf[4096];
        ssize_t n = readlink(QFile::encodeName(path).constData(), buf, sizeof buf - 1);
        if (n < 0)
          return QStringLiteral("Link nicht lesbar: %1").arg(path);
        const QString target = QFile::decodeName(QByteArray(buf, int(n)));
        const QString parent = QFileInfo(fi.path()).canonicalFilePath();
        resolved = QDir::cleanPath(
            target.startsWith(QLatin1Char('/')) ? target : parent + QLatin1Char('/') + target);
      }
      if (!isInside(resolved, canonicalRoot))
        return QStringLiteral("Link zeigt aus dem Archiv heraus: %1").arg(path);
      continue;
    }
    struct stat st;
    QByteArray native = QFile::encodeName(path);
    if (lstat(native.constData(), &st) != 0)
      return QStringLiteral("Datei nicht lesbar: %1").arg(path);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return QStringLiteral("Unerlaubter Dateityp: %1").arg(path);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
      chmod(native.constData(), st.st_mode & 07755);
  }
  return QString();
}

void removeStaleStaging(const QString &cacheDir) {
  QDir dir(cacheDir);
  const auto stale = dir.entryList({QString::fromLatin1(kStagingPrefix) + QLatin1Char('*')},
                                   QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
  for (const QString &name : stale)
    QDir(dir.filePath(name)).removeRecursively();
}

bool exchangePaths(const QString &a, const QString &b) {
  QByteArray na = QFile::encodeName(a), nb = QFile::encodeName(b);
  return renameat2(AT_FDCWD, na.constData(), AT_FDCWD, nb.constData(), RENAME_EXCHANGE) == 0;
}

} // namespace

UpdateLock::UpdateLock(const QString &cacheDir)
    : lock_(new QLockFile(QDir(cacheDir).filePath(QStringLiteral(".update.lock")))) {
  lock_->setStaleLockTime(0); // only a dead owner makes it stale
}

bool UpdateLock::acquire(int timeoutMs) { return lock_->tryLock(timeoutMs); }

bool UpdateLock::held() const { return lock_->isLocked(); }

QString checkArchiveMembers(const QString &archivePath) {
  QByteArray listing;
  QString error;
  if (!runTar({QStringLiteral("-t"), QStringLiteral("-v"), QStringLiteral("--numeric-owner"),
               QStringLiteral("--full-time"), QStringLiteral("--quoting-style=escape"),
               QStringLiteral("-f"), archivePath},
              &listing, &error))
    return error;
  static const QRegularExpression line(
      QStringLiteral("^([-dlh])\\S{9}\\S*\\s+\\S+\\s+\\d+\\s+\\d{4}-\\d\\d-\\d\\d\\s+"
                     "\\d\\d:\\d\\d(?::\\d\\d)?\\s(.+)$"));
  int members = 0;
  for (const QByteArray &raw : listing.split('\n')) {
    if (raw.isEmpty())
      continue;
    const QString text = QString::fromUtf8(raw);
    auto m = line.match(text);
    if (!m.hasMatch())
      return QStringLiteral("Unerlaubter Eintrag im Archiv: %1").arg(text);
    const QChar type = m.captured(1).at(0);
    QString name = m.captured(2);
    QString target;
    if (type == QLatin1Char('l') || type == QLatin1Char('h')) {
      const QString sep =
          type == QLatin1Char('l') ? QStringLiteral(" -> ") : QStringLiteral(" link to ");
      const int at = name.indexOf(sep);
      if (at < 0 || name.indexOf(sep, at + 1) >= 0)
        return QStringLiteral("Unklarer Link im Archiv: %1").arg(text);
      target = name.mid(at + sep.size());
      name = name.left(at);
    }
    if (name.startsWith(QLatin1Char('/')) || hasDotDot(name))
      return QStringLiteral("Unerlaubter Pfad im Archiv: %1").arg(name);
    if (type == QLatin1Char('l') && !linkStaysInside(name, target))
      return QStringLiteral("Link zeigt aus dem Archiv heraus: %1").arg(name);
    if (type == QLatin1Char('h') && (target.startsWith(QLatin1Char('/')) || hasDotDot(target)))
      return QStringLiteral("Unerlaubter Link im Archiv: %1").arg(name);
    ++members;
  }
  if (members == 0)
    return QStringLiteral("Archiv ist leer");
  return QString();
}

bool installViewerArchive(const QByteArray &archive, const QString &cacheDir,
                          const QByteArray &version, QString *error,
                          const std::function<void(const QString &viewer)> &prepareViewer) {
  QString dummy;
  if (!error)
    error = &dummy;
  removeStaleStaging(cacheDir);
  QTemporaryDir staging(
      QDir(cacheDir).filePath(QString::fromLatin1(kStagingPrefix) + QStringLiteral("XXXXXX")));
  if (!staging.isValid()) {
    *error = QStringLiteral("Staging-Verzeichnis nicht anlegbar: %1").arg(staging.errorString());
    return false;
  }
  const QString archivePath = staging.filePath(QString::fromLatin1(archiveName()));
  {
    QFile f(archivePath);
    if (!f.open(QIODevice::WriteOnly)) {
      *error = QStringLiteral("Can't open %1").arg(archivePath);
      return false;
    }
    if (f.write(archive) != archive.size() || !f.flush()) {
      *error = QStringLiteral("Laenge %1 -> Abbruch").arg(archive.size());
      return false;
    }
    f.close();
    if (f.error() != QFileDevice::NoError) {
      *error = QStringLiteral("Laenge %1 -> Abbruch").arg(archive.size());
      return false;
    }
  }
  if (QString why = checkArchiveMembers(archivePath); !why.isEmpty()) {
    *error = why;
    return false;
  }
  const QString root = staging.filePath(QStringLiteral("root"));
  if (mkdir(QFile::encodeName(root).constData(), 0755) != 0) {
    *error = QStringLiteral("Staging-Verzeichnis nicht anlegbar");
    return false;
  }
  if (!runTar({QStringLiteral("-x"), QStringLiteral("--no-same-owner"), QStringLiteral("-f"),
               archivePath, QStringLiteral("-C"), root},
              nullptr, error))
    return false;
  QFile::remove(archivePath);
  if (QString why = checkUnpackedTree(root); !why.isEmpty()) {
    *error = why;
    return false;
  }
  const QString viewer = QDir(root).filePath(QString::fromLatin1(viewerRelativePath()));
  QFileInfo vi(viewer);
  if (vi.isSymLink() || !vi.isFile() || !vi.isExecutable()) {
    *error = QStringLiteral("Archiv enthaelt keine ausfuehrbare Anwendung %1")
                 .arg(QString::fromLatin1(viewerRelativePath()));
    return false;
  }
  if (prepareViewer)
    prepareViewer(viewer);
  const QString staged = QDir(root).filePath(QString::fromLatin1(bundleName()));
  const QString live = QDir(cacheDir).filePath(QString::fromLatin1(bundleName()));
  struct stat st;
  if (lstat(QFile::encodeName(live).constData(), &st) == 0) {
    // One atomic step: the old bundle moves into staging and goes with it.
    if (!exchangePaths(staged, live)) {
      *error = QStringLiteral("Austausch fehlgeschlagen: %1")
                   .arg(QString::fromLocal8Bit(strerror(errno)));
      return false;
    }
  } else if (rename(QFile::encodeName(staged).constData(), QFile::encodeName(live).constData()) !=
             0) {
    *error = QStringLiteral("Umbenennen fehlgeschlagen: %1")
                 .arg(QString::fromLocal8Bit(strerror(errno)));
    return false;
  }
  if (!writeVersionFile(cacheDir, version)) {
    *error = QStringLiteral("updateversion.txt nicht schreibbar");
    return false;
  }
  return true;
}

bool writeVersionFile(const QString &cacheDir, const QByteArray &version) {
  QSaveFile f(QDir(cacheDir).filePath(QString::fromLatin1(versionFileName())));
  if (!f.open(QIODevice::WriteOnly))
    return false;
  if (f.write(version) != version.size())
    return false;
  f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                   QFileDevice::ReadOther);
  return f.commit();
}

bool verifySignature(const QByteArray &data, const QByteArray &signature,
                     const QByteArray &publicKeyPem, QString *error) {
  QString dummy;
  if (!error)
    error = &dummy;
  BIO *bio = BIO_new_mem_buf(publicKeyPem.constData(), publicKeyPem.size());
  if (!bio) {
    *error = QStringLiteral("Schluessel nicht lesbar");
    return false;
  }
  EVP_PKEY *key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key || EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    *error = QStringLiteral("Kein Ed25519-Schluessel");
    return false;
  }
  bool ok = false;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1)
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(signature.constData()),
                          size_t(signature.size()),
                          reinterpret_cast<const unsigned char *>(data.constData()),
                          size_t(data.size())) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok)
    *error = QStringLiteral("Signatur ungueltig");
  return ok;
}

QByteArray configuredSigningKey() {
  const QVariant v = startupSettingSystemWins(QStringLiteral("viewer_signing_key"));
  if (v.type() == QVariant::Int && v.toInt() == -1)
    return QByteArray();
  QByteArray text = v.toString().trimmed().toLatin1();
  if (text.isEmpty())
    return QByteArray();
  // A settings line holds the key most easily as the one base64 line of the
  // PEM form; rewrap it so OpenSSL reads it like the whole file.
  if (!text.startsWith("-----BEGIN")) {
    QByteArray pem = "-----BEGIN PUBLIC KEY-----\n";
    pem += text;
    pem += "\n-----END PUBLIC KEY-----\n";
    return pem;
  }
  return text + '\n';
}

QByteArray uncompressArchive(const char *data, int length) {
  if (!data || length < 5)
    return QByteArray();
  const auto *u = reinterpret_cast<const uchar *>(data);
  const quint32 announced = quint32(u[0]) << 24 | quint32(u[1]) << 16 | quint32(u[2]) << 8 | u[3];
  // qUncompress allocates what the prefix announces before it reads a byte.
  if (announced == 0 || announced > quint32(kMaxArchiveBytes))
    return QByteArray();
  QByteArray out = qUncompress(u, length);
  if (out.size() != int(announced))
    return QByteArray();
  return out;
}

bool writeTagInPlace(const QString &path, const char *name) {
  // Never O_CREAT or O_APPEND: a missing viewer must stay missing, so the
  // next start downloads it again instead of running an empty file.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      st.st_size > std::numeric_limits<int>::max()) {
    ::close(fd);
    return false;
  }
  void *map = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  write_tag(name, static_cast<char *>(map), int(st.st_size));
  const bool synced = msync(map, size_t(st.st_size), MS_SYNC) == 0;
  munmap(map, size_t(st.st_size));
  ::close(fd);
  return synced;
}

DownloadOutcome downloadViewer(const ViewerDownload &d, QString *error) {
  QString dummy;
  if (!error)
    error = &dummy;
  const QByteArray plainName = archiveName();
  const QByteArray name = d.compressed ? plainName + ".qz" : plainName;
  unsigned length = 0;
  std::unique_ptr<char, void (*)(void *)> fetched(
      get_remote_file_in_memory(d.dir.constData(), name.constData(), &length), free);
  if (!fetched) {
    *error = QStringLiteral("%1/%2 nicht geladen")
                 .arg(QString::fromUtf8(d.dir), QString::fromUtf8(name));
    return DownloadOutcome::NoArchive;
  }
  char *bytes = nullptr;
  int size = 0;
  QByteArray uncompressed;
  if (d.compressed) {
    if (length <= unsigned(kMinCompressedBytes)) {
      *error = QStringLiteral("%1 hat nur %2 Bytes").arg(QString::fromUtf8(name)).arg(length);
      return DownloadOutcome::NoArchive;
    }
    uncompressed = uncompressArchive(fetched.get(), int(qMin<unsigned>(length, INT_MAX)));
    fetched.reset();
    bytes = uncompressed.data();
    size = uncompressed.size();
  } else {
    bytes = fetched.get();
    size = int(qMin<unsigned>(length, INT_MAX));
  }
  if (size <= kMinArchiveBytes) {
    *error = QStringLiteral("%1 hat nur %2 Bytes").arg(QString::fromUtf8(plainName)).arg(size);
    return DownloadOutcome::NoArchive;
  }
  if (!d.signingKey.isEmpty()) {
    const QByteArray sigName = plainName + signatureSuffix();
    unsigned sigLength = 0;
    std::unique_ptr<char, void (*)(void *)> sig(
        get_remote_file_in_memory(d.dir.constData(), sigName.constData(), &sigLength), free);
    if (!sig) {
      *error = QStringLiteral("Signatur %1 fehlt").arg(QString::fromUtf8(sigName));
      return DownloadOutcome::Refused;
    }
    if (!verifySignature(QByteArray::fromRawData(bytes, size),
                         QByteArray::fromRawData(sig.get(), int(qMin<unsigned>(sigLength, 4096))),
                         d.signingKey, error))
      return DownloadOutcome::Refused;
    log_message("Signatur von %s geprueft\n", plainName.constData());
  } else {
    log_message("%s ist nicht signaturgeprueft: kein viewer_signing_key eingerichtet\n",
                plainName.constData());
  }
  write_tag(plainName.constData(), bytes, size);
  std::function<void(const QString &)> prepare;
  if (d.tagViewer)
    prepare = [](const QString &viewer) {
      if (!writeTagInPlace(viewer, viewerRelativePath()))
        log_message("Tag nicht geschrieben: %s\n", QFile::encodeName(viewer).constData());
    };
  if (!installViewerArchive(QByteArray::fromRawData(bytes, size), d.cacheDir, d.version, error,
                            prepare))
    return DownloadOutcome::Refused;
  return DownloadOutcome::Installed;
}

} // namespace update
