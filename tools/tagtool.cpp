// Writes a tag (an option text) into a copy of a loader or viewer executable:
//   tagtool <source> <destination> "<options>"
// The copy keeps the source's mode. The tag area is found by the same
// marker search the loader uses for the viewer. A tag the loader would not
// read as written is refused, and nothing is written.
#include "core/tag_area.h"
#include "loader/options.h"
#include "loader/viewer_tag.h"
#include "sites/site_catalogue.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>

#include <cstdio>

namespace {

// Why the loader would not read the tag as written, or empty. The words are
// walked the way parse_options takes them, so a value is never an option.
QString tagFault(const QString &tag) {
  if (tag_holds_marker(tag.toUtf8()))
    return QStringLiteral("the tag holds the tag marker '%1'; the next tagging would find it "
                          "inside the tag and write past the tag area")
        .arg(QLatin1String(tag::marker()));
  const QStringList words = tag_words(tag);
  if (words.size() > kTagWords)
    return QStringLiteral("the loader reads only %1 words; word %2 '%3' and all behind it "
                          "would be dropped")
        .arg(kTagWords)
        .arg(kTagWords + 1)
        .arg(words.at(kTagWords));
  for (int i = 0; i < words.size(); ++i) {
    const QString &word = words.at(i);
    if (word.isEmpty())
      return QStringLiteral("word %1 is empty (two blanks in a row)").arg(i + 1);
    if (!option_takes_value(word))
      continue; // the viewer's own words pass through the loader
    if (i + 1 == words.size())
      return QStringLiteral("'%1' is the last word and has no value").arg(word);
    const QString &value = words.at(++i);
    if (value.isEmpty())
      return QStringLiteral("word %1 is empty (two blanks in a row)").arg(i + 1);
    // "search" is discovery, which never asks the catalogue.
    if (word == QLatin1String("-netz") && value != QLatin1String("search") &&
        !siteCatalogueKnows(value))
      return QStringLiteral("'-netz %1': the site catalogue has no network '%1'").arg(value);
  }
  return QString();
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tagtool <source> <destination> \"<options>\"\n");
    return 2;
  }
  const QByteArray text(argv[3]);
  if (text.isEmpty() || text.size() > tag::kAreaSize - 1 || text.startsWith('X')) {
    std::fprintf(stderr, "tagtool: the tag must have 1 to %d characters and not begin with 'X'\n",
                 tag::kAreaSize - 1);
    return 2;
  }
  if (const QString fault = tagFault(QString::fromUtf8(text)); !fault.isEmpty()) {
    std::fprintf(stderr, "tagtool: %s\n", fault.toUtf8().constData());
    return 2;
  }
  QFile in(QFile::decodeName(argv[1]));
  if (!in.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "tagtool: cannot read %s\n", argv[1]);
    return 1;
  }
  QByteArray image = in.readAll();
  const QFile::Permissions mode = in.permissions();
  in.close();
  const qint64 marker = find_tag_marker(image.constData(), image.size());
  if (marker < 0) {
    std::fprintf(stderr, "tagtool: no tag area in %s\n", argv[1]);
    return 1;
  }
  if (tag_area_around(image.constData(), image.size(), marker) >= 0) {
    std::fprintf(stderr,
                 "tagtool: the tag marker in %s lies inside a tag written before; "
                 "tag an untagged copy\n",
                 argv[1]);
    return 1;
  }
  if (write_tag_text(image.data(), image.size(), text) < 0) {
    std::fprintf(stderr, "tagtool: no tag written into %s\n", argv[1]);
    return 1;
  }
  QSaveFile out(QFile::decodeName(argv[2]));
  if (!out.open(QIODevice::WriteOnly) || out.write(image) != image.size() || !out.commit()) {
    std::fprintf(stderr, "tagtool: cannot write %s\n", argv[2]);
    return 1;
  }
  QFile::setPermissions(QFile::decodeName(argv[2]), mode);
  return 0;
}
