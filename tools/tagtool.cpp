// Writes a tag (an option text) into a copy of a loader or viewer executable:
//   tagtool <source> <destination> "<options>"
// The copy keeps the source's mode. The tag area is found by the same
// marker search the loader uses for the viewer.
#include "core/tag_area.h"
#include "loader/viewer_tag.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>

#include <cstdio>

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
  QFile in(QFile::decodeName(argv[1]));
  if (!in.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "tagtool: cannot read %s\n", argv[1]);
    return 1;
  }
  QByteArray image = in.readAll();
  const QFile::Permissions mode = in.permissions();
  in.close();
  if (write_tag_text(image.data(), image.size(), text) < 0) {
    std::fprintf(stderr, "tagtool: no tag area in %s\n", argv[1]);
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
