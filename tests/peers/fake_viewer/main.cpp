// Stands in for the viewer: records its arguments, working directory and the
// text of its tag area as JSON into $FAKE_VIEWER_RECORD, or into
// "<executable>.record" next to itself, then exits.
#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

// Written over by the loader like the real viewer's area; never const, so the
// bytes are read from the file, not from what the compiler knew.
extern "C" {
__attribute__((used)) char fake_viewer_tag_area[247] =
    "XTOLVARXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
    "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"
    "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
}

int main(int argc, char **argv) {
  // Arguments as given, before Qt takes any of them.
  QJsonArray args;
  for (int i = 1; i < argc; ++i)
    args.append(QString::fromUtf8(argv[i]));
  QCoreApplication app(argc, argv);
  char *area = fake_viewer_tag_area;
  asm volatile("" : "+r"(area)::"memory");
  QJsonObject o;
  o["args"] = args;
  o["cwd"] = QDir::currentPath();
  o["tag"] = QString::fromLatin1(area);
  QString path = qEnvironmentVariable("FAKE_VIEWER_RECORD");
  if (path.isEmpty())
    path = QCoreApplication::applicationFilePath() + ".record";
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly))
    return 2;
  out.write(QJsonDocument(o).toJson());
  return out.commit() ? 0 : 2;
}
