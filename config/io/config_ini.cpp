#include "config/io/config_ini.h"

#include "core/config_record.h"
#include "config/io/key_store.h"

#include <QColor>
#include <QFile>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QTemporaryFile>

#include <memory>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using cfg::KeyType;

namespace {

constexpr mode_t kOwnerOnly = 0600;

// The settings writer keeps the permissions of an existing file, so the file
// is made (or narrowed to) owner-only before it writes.
void prepareOwnerOnlyFile(const QString &fileName) {
  const QByteArray path = QFile::encodeName(fileName);
  const int fd =
      ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno == EEXIST)
    ::chmod(path.constData(), kOwnerOnly);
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

// The file's bytes when it is a regular file within the size bound; empty
// otherwise. Opened without blocking so a FIFO cannot hold the import.
QByteArray readBounded(const QString &fileName) {
  const QByteArray path = QFile::encodeName(fileName);
  const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return QByteArray();
  QByteArray data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxConfigIniSize) {
    data.resize(int(st.st_size) + 1);
    qint64 got = 0;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, size_t(data.size() - got));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got += n;
    }
    // Grown since the size check: over the bound, counts as unreadable.
    data.resize(got > int(st.st_size) ? 0 : int(got));
  }
  ::close(fd);
  return data;
}

} // namespace

bool saveConfigIni(const QString &fileName) {
  prepareOwnerOnlyFile(fileName);
  {
    QSettings settings(fileName, QSettings::IniFormat);
    for (const cfg::KeyInfo &k : cfg::keyTable())
      settings.setValue(QString::fromLatin1(k.key), exportValue(k));
  }
  QFile::setPermissions(fileName, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  return true;
}

bool loadConfigIni(const QString &fileName) {
  // The settings parser reads from a private copy of at most the bound, so
  // neither the size nor the kind of the file can change under it.
  const QByteArray data = readBounded(fileName);
  QTemporaryFile copy;
  std::unique_ptr<QSettings> settings;
  if (!data.isEmpty() && copy.open() && copy.write(data) == data.size() && copy.flush()) {
    copy.close();
    settings.reset(new QSettings(copy.fileName(), QSettings::IniFormat));
  }

  for (const cfg::KeyInfo &k : cfg::keyTable()) {
    if (k.type == KeyType::Tag) {
      *static_cast<char **>(k.storage) = nullptr;
      continue;
    }
    const QVariant def = k.builtinDefault();
    const QVariant v = settings ? settings->value(QString::fromLatin1(k.key), def) : def;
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
  return true;
}
