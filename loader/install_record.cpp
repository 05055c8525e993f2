/*
 * Keeps a text list of the viewer bundle and compares a tree with it. describe writes a header,
 * lines on what was installed and one line per entry, gathered by walk; write stores the text
 * durably in the cache. checkTree parses the same format and looks up each listed name with lstat.
 * It compares types and sizes, not contents, and does not notice entries that the list lacks. The
 * header also carries whether the version's repair is spent, which decides how much is compared,
 * so writer and parser must change together.
 */
#include "loader/install_record.h"

#include "core/tree_walk.h"
#include "loader/cache_dir.h"
#include "loader/durable_file.h"

#include <QFile>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace install_record {

namespace {

// The header is compared as a whole line, so a changed format needs a new text here, and checkTree
// must go on accepting the old ones for caches already installed.
const char kHeader[] = "tolvar install record 2";
// The header of a record whose version was repaired once already.
const char kRepairedHeader[] = "tolvar install record 2, repaired";
// Records of loaders before what was installed was kept: entries only.
const char kHeader1[] = "tolvar install record 1";
const char kRepairedHeader1[] = "tolvar install record 1, repaired";
// Lines of what was installed, between the header and the entries.
const QByteArray kVersionKey = "version ";
const QByteArray kSourceKey = "source ";
const QByteArray kTagKey = "tag ";
const QByteArray kReplacedKey = "replaces ";
// A viewer has some hundreds of entries; this is far beyond any.
constexpr qint64 kMaxRecordBytes = 16 << 20;
// Names keep '/' and the usual name characters; blanks, line ends and all
// other bytes are escaped.
const QByteArray kPlain = "/._-+~";

// The letter stands in the record and is compared again by checkTree; 0 marks kinds that are not
// recorded, such as sockets and devices.
char typeOf(mode_t mode) {
  if (S_ISREG(mode))
    return 'f';
  if (S_ISDIR(mode))
    return 'd';
  if (S_ISLNK(mode))
    return 'l';
  return 0;
}

// A file of 120 bytes named "x/a b" becomes "f 120 x/a%20b". The escaped name has no blanks or
// line ends, so the parser can split at them.
void addLine(QByteArray *out, char type, qint64 size, const QByteArray &path) {
  out->append(type);
  out->append(' ');
  out->append(QByteArray::number(size));
  out->append(' ');
  out->append(path.toPercentEncoding(kPlain));
  out->append('\n');
}

QString unreadable(TreeWalk::Failure failure, const QByteArray &path) {
  return (failure == TreeWalk::Failure::Entry ? QStringLiteral("Datei nicht lesbar: %1")
                                              : QStringLiteral("Verzeichnis nicht lesbar: %1"))
      .arg(QFile::decodeName(path));
}

// Appends the entries below the walk's root, which is named `path`.
bool walk(TreeWalk &tree, const QByteArray &path, QByteArray *out, QString *error) {
  for (;;) {
    switch (tree.next()) {
    case TreeWalk::Step::End:
      return true;
    case TreeWalk::Step::Failed: {
      // An empty failed path means the root itself, which is then reported by its own name.
      const QByteArray at = tree.failedPath();
      *error = unreadable(tree.failure(), at.isEmpty() ? path : path + '/' + at);
      return false;
    }
    // Each line holds the whole path, so the end of a folder needs no mark.
    case TreeWalk::Step::Leave:
      break;
    case TreeWalk::Step::Entry: {
      const char type = typeOf(tree.st().st_mode);
      if (!type)
        break;
      const QByteArray child = path + '/' + tree.path();
      // The size of a folder depends on the file system, so 0 is written and checkTree ignores it.
      addLine(out, type, type == 'd' ? 0 : qint64(tree.st().st_size), child);
      // A folder's own line is written before the walk enters it, so parents precede their
      // contents.
      if (type == 'd' && !tree.enter()) {
        *error = unreadable(TreeWalk::Failure::Directory, child);
        return false;
      }
      break;
    }
    }
  }
}

// No empty, "." or ".." component and no leading '/': the name stays
// inside the cache. A NUL would cut the name short.
bool safeRelative(const QByteArray &path) {
  const char *p = path.constData(), *end = p + path.size();
  if (std::memchr(p, '\0', size_t(path.size())))
    return false;
  // The `<=` lets the loop see an empty last component. "a/b" passes with the components "a" and
  // "b"; for "a/" p reaches end after the slash, n is 0 and the name is refused, as is an empty
  // name.
  while (p <= end) {
    const char *slash = static_cast<const char *>(std::memchr(p, '/', size_t(end - p)));
    const char *stop = slash ? slash : end;
    const long n = long(stop - p);
    if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
      return false;
    p = stop + 1;
  }
  return true;
}

} // namespace

bool describe(const QString &rootDir, QByteArray *record, QString *error, bool repaired,
              const Installed &installed) {
  const QByteArray root = QFile::encodeName(rootDir);
  record->clear();
  record->append(repaired ? kRepairedHeader : kHeader);
  record->append('\n');
  // Values are escaped like names, so each stays on one line: a version text "7.1" with a line end
  // is kept as "7.1%0A".
  if (!installed.version.isEmpty())
    record->append(kVersionKey + installed.version.toPercentEncoding(kPlain) + '\n');
  if (!installed.source.isEmpty())
    record->append(kSourceKey + installed.source.toPercentEncoding(kPlain) + '\n');
  // A negative offset means not known and gets no line.
  if (installed.tagOffset >= 0)
    record->append(kTagKey + QByteArray::number(installed.tagOffset) + '\n');
  // Tests whether there is a value, not whether it is empty: an empty replaced version still gets
  // its line and is read back as empty, not as absent.
  if (installed.replaced)
    record->append(kReplacedKey + installed.replaced->toPercentEncoding(kPlain) + '\n');
  // Names begin with the bundle and not with the root, so a record made from the staged tree still
  // fits once the bundle lies in the cache.
  const QByteArray bundle = cache_files::kViewerBundle;
  TreeWalk tree;
  if (!tree.open(root + '/' + bundle)) {
    *error = QStringLiteral("Verzeichnis nicht lesbar: %1").arg(QFile::decodeName(bundle));
    return false;
  }
  // walk adds only what lies below its root, so the bundle folder gets its line here.
  addLine(record, 'd', 0, bundle);
  return walk(tree, bundle, record, error);
}

bool write(const QString &cacheDir, const QByteArray &record) {
  return durable::replaceFile(cacheDir, cache_files::kInstallRecord, record);
}

Check check(const QString &cacheDir, QByteArray *why, bool *repaired, Installed *installed) {
  return checkTree(cacheDir,
                   cacheDir + QLatin1Char('/') + QLatin1String(cache_files::kInstallRecord), why,
                   repaired, installed);
}

Check checkTree(const QString &root, const QString &recordFile, QByteArray *why, bool *repaired,
                Installed *installed) {
  // Left-out results go to locals, so the code below writes them without tests. `why` has no such
  // stand-by and must be given.
  bool spent = false;
  if (!repaired)
    repaired = &spent;
  *repaired = false;
  Installed ignored;
  if (!installed)
    installed = &ignored;
  *installed = Installed();
  QFile file(recordFile);
  // Only an absent file is NoRecord; one that cannot be read or parsed is Differs with a reason.
  if (!file.exists())
    return Check::NoRecord;
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRecordBytes) {
    *why = QByteArray(cache_files::kInstallRecord) + " nicht lesbar";
    return Check::Differs;
  }
  const QByteArray text = file.readAll();
  // The final line end is required because both loops below search for one with memchr and use the
  // result without a null test.
  const int eoh = text.indexOf('\n');
  const QByteArray header = text.left(eoh);
  const bool current = header == kHeader || header == kRepairedHeader;
  if (eoh < 0 || (!current && header != kHeader1 && header != kRepairedHeader1) ||
      !text.endsWith('\n')) {
    *why = QByteArray(cache_files::kInstallRecord) + " unbekannten Formats";
    return Check::Differs;
  }
  *repaired = header == kRepairedHeader || header == kRepairedHeader1;
  const char *end = text.constData() + text.size();
  const char *p = text.constData() + eoh + 1;
  // What was installed: its lines begin with a word, the entries with one
  // letter.
  while (current && p < end) {
    const char *eol = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
    // The line points into `text` without a copy; the decoded values are arrays of their own and
    // so may outlive it.
    const QByteArray line = QByteArray::fromRawData(p, int(eol - p));
    if (line.startsWith(kVersionKey)) {
      installed->version = QByteArray::fromPercentEncoding(line.mid(kVersionKey.size()));
    } else if (line.startsWith(kSourceKey)) {
      installed->source = QByteArray::fromPercentEncoding(line.mid(kSourceKey.size()));
    } else if (line.startsWith(kReplacedKey)) {
      installed->replaced = QByteArray::fromPercentEncoding(line.mid(kReplacedKey.size()));
    } else if (line.startsWith(kTagKey)) {
      bool ok = false;
      const qint64 offset = line.mid(kTagKey.size()).toLongLong(&ok);
      // A number that cannot be read counts as not known and does not spoil the record.
      installed->tagOffset = ok && offset >= 0 ? offset : -1;
    } else {
      // The first line without a known key is the first entry; p is not advanced, so the next loop
      // starts with it.
      break;
    }
    p = eol + 1;
  }
  const QByteArray executable = cache_files::kViewerExecutable;
  // Parsed in place: this runs on every cached start.
  QByteArray path = QFile::encodeName(root) + '/';
  // Each entry cuts the path back to this length and appends its name, which reuses one buffer.
  const int base = path.size();
  while (p < end) {
    const char *eol = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
    const char *line = p;
    p = eol + 1;
    if (eol == line)
      continue;
    // "<type> <size> <name>"
    const char *q = line + 2;
    // At most 18 digits are taken, which keeps the size below 10^18 and within qint64. With a 19th
    // digit no blank follows the number, and the record counts as damaged.
    qint64 size = 0;
    int digits = 0;
    for (; q < eol && *q >= '0' && *q <= '9' && digits < 18; ++q, ++digits)
      size = size * 10 + (*q - '0');
    QByteArray name;
    // "d 0 x" is the shortest entry, with five characters. The length is tested first because in a
    // shorter line q may already lie behind the line end.
    if (eol - line >= 5 && line[1] == ' ' && digits > 0 && *q == ' ' && q + 1 < eol) {
      name = QByteArray::fromRawData(q + 1, int(eol - q - 1));
      if (std::memchr(name.constData(), '%', size_t(name.size())))
        name = QByteArray::fromPercentEncoding(name);
    }
    // Tested after decoding, so an escaped "%2E%2E" is judged as the ".." that it stands for.
    if (name.isEmpty() || !safeRelative(name)) {
      *why = QByteArray(cache_files::kInstallRecord) + " beschaedigt";
      return Check::Differs;
    }
    // After this version's repair the other entries are the viewer's.
    const bool isExecutable = name == executable;
    // The skipped entries have been parsed by now, so a damaged record is still noticed after a
    // repair.
    if (*repaired && !isExecutable)
      continue;
    path.truncate(base);
    path.append(name);
    struct stat st;
    QByteArray differs;
    // lstat judges a link itself and not its target, matching the link type that the record holds.
    if (lstat(path.constData(), &st) != 0)
      differs = name + " fehlt";
    else if (typeOf(st.st_mode) != line[0])
      differs = name + " hat einen anderen Typ";
    else if (line[0] != 'd' && qint64(st.st_size) != size)
      differs = name + " hat " + QByteArray::number(qint64(st.st_size)) + " statt " +
                QByteArray::number(size) + " Bytes";
    // The first difference ends the check. *repaired then comes back false only when the header
    // had no repair and the executable is what differs; for another entry it is set even under a
    // fresh header.
    if (!differs.isEmpty()) {
      *why = differs;
      *repaired = *repaired || !isExecutable;
      return Check::Differs;
    }
  }
  return Check::Whole;
}

} // namespace install_record
