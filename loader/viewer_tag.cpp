#include "loader/viewer_tag.h"

#include "core/config_record.h"
#include "core/tag_area.h"
#include "core/unique_fd.h"
#include "loader/options.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes text and its NUL at `at`, never past the area or the image. A
// text that holds the marker is not written.
bool write_tag_at(char *image, qint64 length, qint64 at, const QByteArray &text) {
  if (tag_holds_marker(text))
    return false;
  const qint64 room = qMin<qint64>(tag::kAreaSize, length - at);
  const qint64 n = qMin<qint64>(text.size(), room - 1);
  std::memcpy(image + at, text.constData(), size_t(n));
  image[at + n] = 0;
  return true;
}

} // namespace

qint64 find_tag_marker(const char *image, qint64 length) {
  if (!image || length < kTagMarkerTail)
    return -1;
  const char *m = tag::marker();
  const qint64 last = length - kTagMarkerTail;
  for (qint64 off = 0; off <= last; ++off) {
    const void *hit = std::memchr(image + off, m[0], size_t(last - off + 1));
    if (!hit)
      return -1;
    off = static_cast<const char *>(hit) - image;
    if (std::memcmp(image + off, m, tag::kMarkerLength) == 0)
      return off;
  }
  return -1;
}

bool tag_holds_marker(const QByteArray &text) {
  return text.contains(QByteArray::fromRawData(tag::marker(), tag::kMarkerLength));
}

qint64 write_tag_text(char *image, qint64 length, const QByteArray &text) {
  const qint64 off = find_tag_marker(image, length);
  return off >= 0 && write_tag_at(image, length, off, text) ? off : -1;
}

QByteArray filtered_tag(const char *file_name) {
  QStringList tokens = QString::fromUtf8(cfg::config_tagging).split(QLatin1Char(' '));
  for (const char *drop : {"-noiplookup", "-allowviewer64", "-forcereload"})
    tokens.removeAll(QLatin1String(drop));
  const bool tagFixedName = tokens.removeOne(QStringLiteral("-tagfixedname"));
  const int fixed = tokens.indexOf(QStringLiteral("-fixedname"));
  if (fixed >= 0) {
    tokens.removeAt(fixed);
    if (fixed < tokens.size())
      tokens.removeAt(fixed);
  }
  if (tagFixedName && viewer_knows_fixedname)
    tokens << QStringLiteral("-fixedname") << QString::fromUtf8(file_name);
  const int cachedir = tokens.indexOf(QStringLiteral("-cachedir"));
  if (cachedir >= 0 && cachedir + 1 < tokens.size())
    tokens[cachedir + 1] = cfg::cachedir;
  if (citrix_mode)
    tokens << QStringLiteral("-citrix");
  return tokens.join(QLatin1Char(' ')).toLatin1(); // beyond Latin-1: '?'
}

void write_tag(const char *file_name, char *image, int length) {
  if (!tag::isTagged(cfg::config_tagging))
    return;
  const qint64 at = find_tag_marker(image, length);
  if (at >= 0)
    write_tag_at(image, length, at, filtered_tag(file_name));
}

TagStream::TagStream(const char *name) : name_(name), done_(!tag::isTagged(cfg::config_tagging)) {}

void TagStream::push(const char *data, qint64 size, const Out &out) {
  if (size <= 0)
    return;
  if (done_) {
    out(data, size);
    return;
  }
  while (size > 0) {
    const qint64 take = qMin<qint64>(size, 1 << 20);
    pending_.append(data, int(take));
    data += take;
    size -= take;
    // Every start with a whole area behind it is decided now.
    const qint64 last = qint64(pending_.size()) - tag::kAreaSize;
    if (last < 0)
      continue;
    const qint64 hit = find_tag_marker(pending_.constData(), last + kTagMarkerTail);
    if (hit >= 0) {
      write_tag_at(pending_.data(), pending_.size(), hit, filtered_tag(name_.constData()));
      done_ = true;
      out(pending_.constData(), pending_.size());
      pending_.clear();
      if (size > 0)
        out(data, size);
      return;
    }
    out(pending_.constData(), last + 1);
    pending_.remove(0, int(last + 1));
  }
}

void TagStream::finish(const Out &out) {
  if (!done_ && !pending_.isEmpty()) {
    // The held-back tail is the end of the image: write_tag's own end rule.
    write_tag(name_.constData(), pending_.data(), pending_.size());
    out(pending_.constData(), pending_.size());
  }
  pending_.clear();
  done_ = true;
}

qint64 tagged_area_text(const char *image, qint64 length, qint64 at) {
  if (!image || at < 0 || at > length - kTagMarkerTail)
    return -1;
  const char *area = image + at;
  const qint64 room = qMin<qint64>(tag::kAreaSize, length - at);
  const void *nul = std::memchr(area, 0, size_t(room));
  if (!nul)
    return -1;
  const qint64 n = static_cast<const char *>(nul) - area;
  for (qint64 i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(area[i]);
    if (c < 0x20 || c == 0x7f)
      return -1;
  }
  // The area's last byte is its own NUL, not the fill.
  for (qint64 i = n + 1; i < qMin<qint64>(room, tag::kAreaSize - 1); ++i)
    if (area[i] != 'X')
      return -1;
  return n;
}

qint64 tag_area_around(const char *image, qint64 length, qint64 marker) {
  if (!image || marker <= 0 || marker > length - kTagMarkerTail)
    return -1;
  // A text that holds the whole marker and fits the area begins no further
  // back than this.
  const qint64 first = qMax<qint64>(0, marker + tag::kMarkerLength - (tag::kAreaSize - 1));
  for (qint64 at = first; at < marker; ++at) {
    const qint64 n = tagged_area_text(image, length, at);
    if (n >= 0 && at + n >= marker + tag::kMarkerLength)
      return at;
  }
  return -1;
}

qint64 write_tag_in_place(const QString &path, const char *name, qint64 knownArea, QString *why) {
  QString ignored;
  if (!why)
    why = &ignored;
  const auto failed = [why](const char *step) {
    *why =
        QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(strerror(errno)));
    return qint64(-1);
  };
  const bool tagged = tag::isTagged(cfg::config_tagging);
  const QByteArray text = tagged ? filtered_tag(name) : QByteArray();
  if (tag_holds_marker(text)) {
    *why = QStringLiteral("der Tag enthaelt die Tag-Marke");
    return -1;
  }
  // Never O_CREAT or O_APPEND: a missing viewer must stay missing, so the
  // next start downloads it again instead of running an empty file.
  const UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd)
    return failed("open");
  struct stat st;
  if (fstat(fd.get(), &st) != 0)
    return failed("fstat");
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > std::numeric_limits<int>::max()) {
    *why = QStringLiteral("keine Datei passender Groesse");
    return -1;
  }
  void *map = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED)
    return failed("mmap");
  char *image = static_cast<char *>(map);
  const qint64 length = qint64(st.st_size);
  qint64 at = find_tag_marker(image, length);
  qint64 old = -1; // the text an earlier tagging left
  if (at >= 0) {
    // A marker inside an earlier tag: that tag's area is the one to write,
    // never one that begins in its middle and runs past it.
    const qint64 around = tag_area_around(image, length, at);
    if (around >= 0) {
      at = around;
      old = tagged_area_text(image, length, at);
    }
  } else if (knownArea >= 0 && (old = tagged_area_text(image, length, knownArea)) >= 0) {
    at = knownArea;
  }
  if (at < 0) {
    *why = knownArea < 0 ? QStringLiteral("kein Tag-Bereich gefunden")
                         : QStringLiteral("kein Tag-Bereich bei %1").arg(knownArea);
  } else if (tagged) {
    // No msync: a new viewer is tagged before its tree is synced, which
    // writes these pages too; a cached viewer's tag is rewritten in place
    // within its area.
    write_tag_at(image, length, at, text);
    // A shorter text than before: the fill comes back behind it, so the
    // area keeps the layout the next tagging checks.
    const qint64 n = qint64(std::strlen(image + at));
    for (qint64 i = n + 1; i <= old && i < tag::kAreaSize - 1; ++i)
      image[at + i] = 'X';
  }
  munmap(map, size_t(st.st_size));
  return at;
}
