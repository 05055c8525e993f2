// A small stand-in viewer for the demo: it tells what it was started with
// (arguments, working directory and the tag the loader wrote into it) on
// standard output and, when DEMO_VIEWER_REPORT names a file, into that file.
#include "core/tag_area.h"

#include <QByteArray>
#include <QDir>
#include <QSaveFile>
#include <QString>

#include <cstdio>

int main(int argc, char **argv) {
  QByteArray text = "Tolvar demo viewer started\n";
  text += "  arguments:";
  if (argc < 2)
    text += " (none)";
  for (int i = 1; i < argc; ++i) {
    text += " \"";
    text += argv[i];
    text += '"';
  }
  text += "\n  working directory: " + QDir::currentPath().toUtf8() + '\n';
  const char *area = tag::area();
  text += "  tag: ";
  text += tag::isTagged(area) ? QByteArray(area) : QByteArray("(untagged)");
  text += '\n';
  std::fputs(text.constData(), stdout);
  std::fflush(stdout);
  const QString report = qEnvironmentVariable("DEMO_VIEWER_REPORT");
  if (!report.isEmpty()) {
    QSaveFile out(report);
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
      return 2;
  }
  return 0;
}
