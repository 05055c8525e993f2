/*
 * Turns command-line words, or the words of a tag, into the loader's global settings. Both
 * parse_options overloads end in the same loop, which writes the globals directly and resets
 * nothing first, so init_loader_options has to run before it when earlier values must not linger.
 * A tag goes through tag_arguments, whose result has the shape of a command line. The network name
 * can also come from a configuration file, and the tag can be laid out as text for an information
 * box.
 */
#include "loader/options.h"

#include "core/config_record.h"
#include "core/gui/tolvar_core_box.h"
#include "core/loader_globals.h"
#include "core/log/logging.h"
#include "core/tag_area.h"
#include "core/version.h"
#include "loader/cache_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int graphics_mode = GRAPHICS_UNSET;
QString requested_netz_name;
bool compress_download = false;
bool citrix_mode = false;
bool no_ip_lookup = false;
bool force_reload = false;
bool config_mode = false;
bool viewer_knows_fixedname = false;
bool viewer_knows_loaderinfo = false;

namespace {
bool viewer_flag = false;         // "-viewer": accepted, read by nobody
bool allow_viewer64_flag = false; // "-allowviewer64": accepted, read by nobody

const QString kTolvar = QStringLiteral("Tolvar");

// Options that take a value, with what is logged when it is missing.
struct ValueOption {
  const char *name;
  const char *usage; // null: none
};
// An option listed here also needs a branch in parse_options that steps over its value; without
// one the value would be read as the next option.
const ValueOption kValueOptions[] = {
    {"-netz", "Usage: -netz <dorvik|pelnau|quarnelhofweg>\n"},
    {"-s", "Usage: -s <servername>\n"},
    {"-cachedir", nullptr},
};

const ValueOption *value_option(const QString &word) {
  for (const ValueOption &o : kValueOptions)
    if (word == QLatin1String(o.name))
      return &o;
  return nullptr;
}

void critical_ok(const QString &text) {
  titled_message_box(QMessageBox::Critical, kTolvar, text, {QStringLiteral("OK")}, 0, 0);
}

// Replaces %NAME% (any letter case) by the value of each environment
// variable. The values are taken as bytes: `decodable` turns false when one
// that went in is not valid in the locale.
QString expand_environment(QString text, bool *decodable) {
  if (!text.contains(QLatin1Char('%')))
    return text;
  // Variables are applied one after the other, so an inserted value is searched again, but only
  // for names that sort later. With A=%B% and B=x, "%A%" becomes "%B%" and then "x"; with B=%A%,
  // "%B%" stops at "%A%".
  QMap<QString, QByteArray> env; // in name order, a later entry of a name wins
  for (char **e = environ; *e; ++e) {
    const char *eq = std::strchr(*e, '=');
    if (eq)
      env.insert(QString::fromLocal8Bit(*e, int(eq - *e)), QByteArray(eq + 1));
  }
  for (auto it = env.cbegin(); it != env.cend(); ++it) {
    const QString pattern = QLatin1Char('%') + it.key() + QLatin1Char('%');
    if (!text.contains(pattern, Qt::CaseInsensitive))
      continue;
    // Only a variable that really occurs in the text is checked, so an undecodable value elsewhere
    // in the environment does no harm.
    if (!decodable_path(it.value()))
      *decodable = false;
    text.replace(pattern, QFile::decodeName(it.value()), Qt::CaseInsensitive);
  }
  return text;
}
} // namespace

// servername and cfg::cachedir, which parse_options also writes, are not touched here.
void init_loader_options() {
  graphics_mode = GRAPHICS_UNSET;
  requested_netz_name.clear();
  compress_download = false;
  citrix_mode = false;
  no_ip_lookup = false;
  force_reload = false;
  config_mode = false;
  viewer_knows_fixedname = false;
  viewer_knows_loaderinfo = false;
  viewer_flag = false;
  allow_viewer64_flag = false;
  cachedir_undecodable.clear();
}

int parse_options(const QStringList &args) {
  if (args.size() < 2)
    return 0;
  for (int i = 1; i < args.size(); ++i) {
    const QString &a = args[i];
    // Checked before the option is acted on. Options further left have already taken effect when
    // -1 is returned.
    if (const ValueOption *o = value_option(a); o && i + 1 >= args.size()) {
      if (o->usage)
        log_message("%s", o->usage);
      return -1;
    }
    if (a == QLatin1String("-netz")) {
      // The increment consumes the value whatever it looks like: "-netz -gl" asks for a network
      // named "-gl" and leaves graphics_mode alone.
      requested_netz_name = args[++i];
    } else if (a == QLatin1String("-s")) {
      servername = args[++i].toUtf8();
    } else if (a == QLatin1String("-compress")) {
      compress_download = true;
    } else if (a == QLatin1String("-viewer")) {
      viewer_flag = true;
    } else if (a == QLatin1String("-allowviewer64")) {
      allow_viewer64_flag = true;
    } else if (a == QLatin1String("-citrix")) {
      citrix_mode = true;
    } else if (a == QLatin1String("-noiplookup")) {
      no_ip_lookup = true;
    } else if (a == QLatin1String("-forcereload")) {
      force_reload = true;
    } else if (a == QLatin1String("-gl")) {
      // Giving both graphics options brings up a message box, but parsing goes on and the later
      // one stands.
      if (graphics_mode == RASTER_GRAPHICS)
        critical_ok(QStringLiteral("Der Parameter -nogl ist für diese Version nicht zulässig."));
      graphics_mode = OPENGL_GRAPHICS;
    } else if (a == QLatin1String("-nogl")) {
      if (graphics_mode == OPENGL_GRAPHICS)
        critical_ok(QStringLiteral("Der Parameter -gl ist für diese Version nicht zulässig."));
      graphics_mode = RASTER_GRAPHICS;
    } else if (a == QLatin1String("-cachedir")) {
      QString dir = args[++i];
      bool decodable = true;
      if (dir == QLatin1String(".")) {
        char cwd[4096] = {};
        // The raw bytes are asked for because QDir::currentPath is already decoded and no longer
        // shows whether the name was valid in the locale.
        const QByteArray here = ::getcwd(cwd, sizeof cwd) ? QByteArray(cwd) : QByteArray();
        decodable = decodable_path(here);
        dir = QString::fromUtf8(QDir::currentPath().toUtf8().left(255));
      }
      cfg::cachedir = expand_environment(dir, &decodable);
      // Written for each "-cachedir", so a later decodable directory clears the mark of an earlier
      // one.
      cachedir_undecodable = decodable ? QString() : cfg::cachedir;
    } else if (a == QLatin1String("-config")) {
      config_mode = true;
    }
    // Anything else (the viewer's own options, "-tagfixedname", "-fixedname")
    // passes through untouched.
  }
  return 0;
}

int parse_options(int argc, char **argv) {
  QStringList args;
  for (int i = 0; i < argc; ++i)
    args << QString::fromUtf8(argv[i]);
  return parse_options(args);
}

bool option_takes_value(const QString &word) { return value_option(word) != nullptr; }

QStringList tag_words(const QString &tag) {
  // "a  b " splits into "a", "", "b", ""; only the last empty word goes. An empty tag gives one
  // empty word and so ends as an empty list.
  QStringList words = tag.split(QLatin1Char(' '));
  if (words.last().isEmpty())
    words.removeLast();
  return words;
}

QStringList tag_arguments(const QString &tag) {
  // At most ten entries result. If the ninth tag word is "-netz", its value is cut off and
  // parse_options returns -1.
  return QStringList{QStringLiteral("tolvar")} + tag_words(tag).mid(0, kTagWords);
}

void read_viewer_cfg_file(const QString &path) {
  FILE *f = std::fopen(QFile::encodeName(path).constData(), "r");
  // netz_name keeps its former value when the file cannot be opened.
  if (!f) {
    log_message("No config file %s\n", QFile::encodeName(path).constData());
    return;
  }
  char line[100];
  while (std::fgets(line, sizeof line, f)) {
    if (char *lf = std::strrchr(line, '\n'))
      *lf = 0;
    // Exactly one character after "netz" is skipped, whichever it is: "netz=dorvik" gives
    // "dorvik", while "netz=" gives an empty name. The last matching line wins.
    if (std::strncmp(line, "netz", 4) == 0)
      netz_name = std::strlen(line) > 5 ? QString::fromUtf8(line + 5) : QString();
  }
  std::fclose(f);
}

void read_viewer_cfg() { read_viewer_cfg_file(QStringLiteral("/etc/viewer.cfg")); }

QString start_information_text(const QString &program_path) {
  const QFileInfo info(program_path);
  const QString tagText = QString::fromUtf8(cfg::config_tagging);
  // Each " -" starts a new line, indented like the first one in the template below: "-netz dorvik
  // -gl" becomes two lines.
  const QString config = tag::isTagged(cfg::config_tagging)
                             ? tagText.split(QStringLiteral(" -")).join(QStringLiteral("\n  -"))
                             : QStringLiteral("!!! nicht vorhanden !!!");
  return QStringLiteral("Tolvar Loader\n\nDateiname: %1\n\nPfad: %2\n\nVersion: %3\n\n"
                        "Konfiguration:\n  %4")
      .arg(info.fileName(), info.path(), QLatin1String(loader_version), config);
}
