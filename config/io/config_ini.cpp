#include "config/io/config_ini.h"

#include "config/io/ini_text.h"
#include "config/io/key_store.h"
#include "core/config_record.h"
#include "core/unique_fd.h"

#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <QStringList>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using cfg::KeyType;

namespace {

constexpr mode_t kOwnerOnly = 0600;

bool writeAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Copies the old export's bytes into the new file, so that entries of other
// names and other sections stay.
bool copyInto(int out, const QByteArray &from) {
  const UniqueFd in(::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in)
    return false;
  struct stat st;
  bool ok = ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode);
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = writeAll(out, buffer, size_t(n));
  }
  return ok;
}

QVariant exportValue(const cfg::KeyInfo &k) {
  switch (k.type) {
  case KeyType::SmallInt:
    return QVariant(int(*static_cast<int8_t *>(k.storage)));
  case KeyType::Float:
    return QVariant(*static_cast<float *>(k.storage));
  case KeyType::StringSet: {
    QStringList l;
    for (const QString &s : *static_cast<QSet<QString> *>(k.storage))
      l << s;
    return QVariant(l);
  }
  case KeyType::Tag: {
    const char *tag = *static_cast<char **>(k.storage);
    return QVariant(tag ? QString::fromUtf8(tag) : QString());
  }
  default:
    return cfg::keyValue(k);
  }
}

enum class Read { Whole, Missing, Failed };

// The whole file through one descriptor: a regular file (no link, no FIFO)
// of at most the bound that did not change size while it was read.
Read readWhole(const QString &fileName, QByteArray &data) {
  const QByteArray path = QFile::encodeName(fileName);
  const UniqueFd fd(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return errno == ENOENT ? Read::Missing : Read::Failed;
  Read result = Read::Failed;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxConfigIniSize) {
    data.resize(int(st.st_size) + 1);
    qint64 got = 0;
    for (;;) {
      const ssize_t n = ::read(fd.get(), data.data() + got, size_t(data.size() - got));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        got = n < 0 ? -1 : got;
        break;
      }
      got += n;
      if (got == data.size()) { // grew past the size it had
        got = -1;
        break;
      }
    }
    if (got == st.st_size) {
      data.resize(int(got));
      result = Read::Whole;
    }
  }
  return result;
}

} // namespace

bool saveConfigIni(const QString &fileName) {
  const QByteArray target = QFile::encodeName(fileName);
  struct stat st;
  const bool exists = ::lstat(target.constData(), &st) == 0;
  if (!exists && errno != ENOENT)
    return false;
  // A link, a directory or a file the user made read-only is left alone.
  if (exists && (!S_ISREG(st.st_mode) || ::access(target.constData(), W_OK) != 0))
    return false;

  // The new export is written beside the target and renamed over it, so the
  // target is either the old export or the whole new one.
  const QFileInfo info(fileName);
  QByteArray temp =
      QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName()) + ".XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd)
    return false;
  bool ok = ::fchmod(fd.get(), kOwnerOnly) == 0 && (!exists || copyInto(fd.get(), target));
  ok = fd.close() == 0 && ok;
  if (ok) {
    QSettings settings(QFile::decodeName(temp), QSettings::IniFormat);
    for (const cfg::KeyInfo &k : cfg::keyTable())
      settings.setValue(QString::fromLatin1(k.key), exportValue(k));
    settings.sync();
    // A format error is about the old entries; writing failed is AccessError.
    ok = settings.status() != QSettings::AccessError;
  }
  if (ok) {
    // The settings writer replaced the file by its own rename: sync that one.
    fd.reset(::open(temp.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    ok = fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::fchmod(fd.get(), kOwnerOnly) == 0 && ::fsync(fd.get()) == 0;
    fd.reset();
  }
  if (ok) {
    // The settings writer does not report every full disk (it left an empty
    // file and no error): the new file must hold every key to replace the old.
    QByteArray written;
    ok = readWhole(QFile::decodeName(temp), written) == Read::Whole;
    const QMap<QString, QVariant> entries = ok ? parseIniText(written) : QMap<QString, QVariant>();
    for (const cfg::KeyInfo &k : cfg::keyTable())
      ok = ok && entries.contains(QString::fromLatin1(k.key));
  }
  if (ok)
    ok = ::rename(temp.constData(), target.constData()) == 0;
  if (!ok) {
    ::unlink(temp.constData());
    return false;
  }
  const UniqueFd dir(::open(QFile::encodeName(info.absolutePath()).constData(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir)
    ::fsync(dir.get());
  return true;
}

bool loadConfigIni(const QString &fileName) {
  // Read and parsed whole before any key changes, so a failure changes none.
  QByteArray data;
  const Read read = readWhole(fileName, data);
  if (read == Read::Failed)
    return false;
  applyConfigIniText(data);
  return true;
}

void applyConfigIniText(const QByteArray &data) {
  const QMap<QString, QVariant> entries = parseIniText(data);
  // Keys found by the file's own entries: no name is built for every key.
  const cfg::KeyInfo *const table = cfg::keyTable().data();
  std::array<const QVariant *, cfg::kKeyCount> given{};
  for (auto it = entries.cbegin(); it != entries.cend(); ++it)
    if (const cfg::KeyInfo *k = cfg::findKey(it.key()))
      given[size_t(k - table)] = &it.value();
  for (const cfg::KeyInfo &k : cfg::keyTable()) {
    if (k.type == KeyType::Tag) {
      *static_cast<char **>(k.storage) = nullptr;
      continue;
    }
    const QVariant *found = given[size_t(&k - table)];
    const QVariant def = !found || k.type == KeyType::List ? k.builtinDefault() : QVariant();
    const QVariant &v = found ? *found : def;
    if (k.type == KeyType::StringSet) {
      const QStringList l = v.value<QStringList>();
      *static_cast<QSet<QString> *>(k.storage) = QSet<QString>(l.begin(), l.end());
    } else if (k.type == KeyType::List) {
      const QVariantList l = v.value<QVariantList>();
      const QVariantList builtin = def.toList();
      // Elements the file does not give keep their built-in values.
      for (int i = 0; i < k.listSize; ++i)
        storeKeyValue(k, i, i < l.size() ? l.at(i) : builtin.value(i));
    } else {
      storeKeyValue(k, -1, v);
    }
  }
}
