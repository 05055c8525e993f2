/*
 * Parses the viewer's command line into process-wide settings. One macro list supplies both the
 * option names and a table row for each, so a single index links a name to the way it takes its
 * value and to its handler. parseViewerCommandLine() walks the arguments from left to right, and
 * handlers write globals, cfg settings and the start selection as they go, so the order of options
 * matters and a later one can override an earlier one. Only the choice of listen mode waits until
 * the end.
 */
#include "config/viewer_cmdline.h"

#include "config/archiv_list.h"
#include "config/permissions.h"
#include "core/config_record.h"
#include "core/gui/tolvar_core_box.h"
#include "core/loader_globals.h"
#include "core/log/logging.h"
#include "core/log/socket_log_switch.h"
#include "core/system_info.h"
#include "core/unique_fd.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <QResource>
#include <QString>
#include <QThread>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <unistd.h>

// Expands the same list as kOptionRows, keeping just the names, so position i means the same
// option in both. kCommandLineOptionCount must match the list: a larger count would leave null
// names at the end, which strcmp() must not receive.
const char *const commandLineOptions[kCommandLineOptionCount] = {
#define VOPT(name, ...) #name,
#include "config/viewer_options.def"
#undef VOPT
};

// Owned here and created on demand by selection(); null means that no option or argument has
// selected anything.
StartSelection *start_selection = nullptr;
QRect start_position;
int fullscreen = 0;
bool anonym_mode = false;
QByteArray scn_address;
int start_x = 0;
int start_y = 0;
bool tg_mode = false;
bool noshow_mode = false;
bool autoload_mode = false;
int autotest_mode = 0;
bool hide_thin_slices = false;
bool swint_mode = false;
bool solid_mode = false;
bool bring_to_front = false;
bool cachedir_given = false;
// Not owned: the reset drops the pointer without deleting the font, and the font options do
// nothing while it is null.
QFont *display_font = nullptr;

// Resets only the variables defined above. Settings in cfg, the permission system, logins and log
// streams changed by options stay as they are. Pointers to the old start_selection dangle
// afterwards.
void reset_viewer_cmdline_state() {
  delete start_selection;
  start_selection = nullptr;
  start_position = QRect();
  fullscreen = 0;
  anonym_mode = false;
  scn_address = QByteArray();
  start_x = start_y = 0;
  tg_mode = noshow_mode = autoload_mode = false;
  autotest_mode = 0;
  hide_thin_slices = swint_mode = solid_mode = bring_to_front = cachedir_given = false;
  display_font = nullptr;
}

// Expects the name without its leading '-'; the match is exact and case-sensitive.
int commandLineOptionIndex(const char *name) {
  if (!name)
    return -1;
  for (int i = 0; i < kCommandLineOptionCount; ++i)
    if (std::strcmp(commandLineOptions[i], name) == 0)
      return i;
  return -1;
}

// Ends the process with status 1, so callers need no code for a return.
void printUsage(char **argv) {
  const char *self = argv && argv[0] ? argv[0] : "";
  std::printf("%s - start als Daemon\n", self);
  std::printf("%s <patid> - start mit patid\n", self);
  std::printf("%s <patid> <arzt> <IP> - sende Scn Nachricht\n", self);
  std::fflush(stdout);
  std::exit(1);
}

namespace {

// One signed decimal as C's atoi reads it (leading white space, a sign,
// digits); out-of-range values saturate instead of being undefined.
// *end (when given) points after the digits, or is null when none were read.
int readNumber(const char *s, const char **end = nullptr) {
  // The cast matters because isspace() and isdigit() are undefined for negative char values, such
  // as the bytes of a UTF-8 umlaut where char is signed.
  while (std::isspace(static_cast<unsigned char>(*s)))
    ++s;
  bool negative = false;
  if (*s == '+' || *s == '-')
    negative = *s++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*s))) {
    // The null end tells "no number" apart from a 0 that was really read; scanNumbers() depends on
    // it.
    if (end)
      *end = nullptr;
    return 0;
  }
  long long v = 0;
  // Once v exceeds INT_MAX it stops growing, but the digits are still consumed so that *end lands
  // behind the whole number. "99999999999" stops at 9999999999 and returns INT_MAX.
  for (; std::isdigit(static_cast<unsigned char>(*s)); ++s)
    if (v <= INT_MAX)
      v = v * 10 + (*s - '0');
  if (end)
    *end = s;
  // The magnitude of INT_MIN is one larger than INT_MAX, so the two signs need different limits.
  if (negative)
    return v > -static_cast<long long>(INT_MIN) ? INT_MIN : static_cast<int>(-v);
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

int number(const char *s) { return readNumber(s); }

// A real as C's atof reads it, always in the C locale.
double real(const char *s) {
  // Created once and kept for the life of the process. With it "2.5" reads as 2.5 even when the
  // user's locale writes a decimal comma.
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(s, nullptr, c);
}

// Converting a double outside the int range is undefined, so such values are clamped and NaN
// becomes 0.
int saturatedInt(double v) {
  if (std::isnan(v))
    return 0;
  if (v >= INT_MAX)
    return INT_MAX;
  if (v <= INT_MIN)
    return INT_MIN;
  return static_cast<int>(v);
}

// Reads numbers separated by the single characters of `separators` the way
// sscanf reads "%d<sep>%d...": returns how many were read, at most
// strlen(separators) + 1.
int scanNumbers(const char *s, const char *separators, int *out) {
  // Three separators mean up to four numbers. With "+++", the text "5+6" fills out[0] and out[1]
  // and returns 2; the rest of out stays untouched, so callers must preset it or check the count.
  // Text after the last number is ignored.
  const int count = static_cast<int>(std::strlen(separators)) + 1;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      // The separator must follow the digits directly; white space is accepted only in front of a
      // number.
      if (*s != separators[i - 1])
        return i;
      ++s;
    }
    const char *end = nullptr;
    int v = readNumber(s, &end);
    if (!end)
      return i;
    out[i] = v;
    s = end;
  }
  return count;
}

QString text(const char *value) { return QString::fromUtf8(value); }

// Every option that selects something goes through here, so they all fill the same object whatever
// their order.
StartSelection *selection() {
  if (!start_selection)
    start_selection = new StartSelection(1);
  return start_selection;
}

// Information box with the window title and one OK button. The text may
// carry typed arguments, so it is never rich text.
void informationBox(const QString &message) {
  // A QMessageBox needs a QApplication; without one the message is dropped and the caller's own
  // log output has to do.
  if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
    return;
  QMessageBox box(QMessageBox::Information, window_title(), message, QMessageBox::Ok,
                  main_widget());
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// The box comes first because qFatal() ends the process.
[[noreturn]] void unrecognisedOption(const char *argument) {
  informationBox(QStringLiteral("Unbekannte Option ") + text(argument) + QLatin1Char('\n'));
  qFatal("unknown option %s\n", argument);
}

QString cacheDirFromValue(const char *value) {
  // "." is resolved now, so a later change of the working directory does not move the cache.
  if (std::strcmp(value, ".") == 0)
    return QDir::currentPath();
  QString path = text(value);
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Replaces each %NAME% with its environment value, ignoring case: with HOME set to /home/u,
  // "%home%/cache" becomes "/home/u/cache". Names not in the environment stay as typed.
  for (const QString &name : env.keys())
    path.replace(QLatin1Char('%') + name + QLatin1Char('%'), env.value(name), Qt::CaseInsensitive);
  return QDir::cleanPath(path);
}

// "-console": log-file lines go to the console. The log stream gets its own
// handle on stderr, so closing the log stream never closes stderr itself.
void logToConsole() {
  cfg::redirect_to_console = true;
  cfg::use_logfile = true;
  // UniqueFd closes the duplicate if fdopen() fails. Once the stream exists it owns the handle,
  // and without the release below it would be closed twice.
  UniqueFd fd(dup(fileno(stderr)));
  FILE *stream = fd ? fdopen(fd.get(), "w") : nullptr;
  if (!stream)
    return;
  fd.release(); // the stream owns it
  // The old log stream is closed only after the new one exists, so a failure leaves logging where
  // it was.
  if (log_file)
    std::fclose(log_file);
  log_file = stream;
}

void startBinLog(const char *path) {
  // The first log wins; a repeated option changes nothing.
  if (bin_log)
    return;
  bin_log = new BinLog(text(path));
  // A log that cannot be opened ends the program before the message handler is installed.
  if (!bin_log->isOpen())
    std::exit(0);
  qInstallMessageHandler(binlog_message_handler);
}

// index counts from 1 and gives the argument its meaning: a DICOMDIR file or a patid, then the
// user name, then the address for the Scn message. A fourth one is refused like an unknown option.
void positional(const char *argument, int index) {
  switch (index) {
  case 1: {
    const QString name = text(argument);
    const QString upper = name.toUpper();
    const QFileInfo file(name);
    // The name has to look like a DICOMDIR and the file has to exist; otherwise the argument is
    // treated as a patid.
    if ((upper.contains(QLatin1String("DD")) || upper.contains(QLatin1String("DICOMDIR")) ||
         upper.contains(QLatin1String("TOLVARDD"))) &&
        file.isFile()) {
      // The canonical path resolves links and is absolute, so the stored directory and file name
      // stay valid if the working directory changes.
      const QFileInfo canonical(file.canonicalFilePath());
      dicomdir_path = canonical.absolutePath().toLocal8Bit();
      cfg::commandline_filename = canonical.absoluteFilePath().toLocal8Bit();
      return;
    }
    if (!Permissions::unsignierter_ris_einsprung)
      qFatal("Unsignierter RIS-Einsprung nicht erlaubt\n");
    selection()->patid = QByteArray(argument);
    return;
  }
  case 2:
    UserIdentity::set_name(text(argument));
    return;
  case 3:
    scn_address = QByteArray(argument);
    return;
  default:
    unrecognisedOption(argument);
  }
}

// Where one parse stands: the argument list and what the options collect
// until the end.
struct Parse {
  int argc;
  char **argv;
  // Shared by the main loop and the handlers: whoever consumes a value moves it forward, and the
  // loop's own step then reaches the next unread argument.
  int i; // index of the option being handled
  bool allowOverrides;
  bool listen = false;
  int positionalCount = 0;

  // Only looks ahead; a handler that accepts the value must advance i itself. Neither this nor
  // take() treats a leading '-' specially, so "-x -5" passes -5.
  const char *next() const { return i + 1 < argc ? argv[i + 1] : nullptr; }
  // The next argument, consumed; null when the option stands last.
  const char *take() { return i + 1 < argc ? argv[++i] : nullptr; }
};

using Handler = void (*)(Parse &p, const char *value);

// ---- options without a value, or that take their values themselves

void on_en(Parse &, const char *) {
  cfg::international = 1;
  qWarning("\n-en ohne USE_TRANSLATORS !!!\n");
}

void on_fr(Parse &, const char *) {
  cfg::international = 2;
  qWarning("\n-fr ohne USE_TRANSLATORS !!!\n");
}

// One option, four settings: thin slices are hidden, and hanging and mammo are switched off. A
// later option may still change each of them.
void on_autoload(Parse &, const char *) {
  autoload_mode = hide_thin_slices = true;
  cfg::use_hanging = cfg::use_mammo = false;
}

// Sets the permission system in any case, but protocol and port only when a current archive
// exists, so that archive must be chosen before the parse. A later option that selects another
// permission system replaces the 7.
void webArchive(bool tls) {
  rechte_system = 7;
  if (archivList.current) {
    archivList.current->protocol = tls ? 1 : 0;
    archivList.current->port = tls ? 443 : 80;
  }
}
void on_http(Parse &, const char *) { webArchive(false); }
void on_https(Parse &, const char *) { webArchive(true); }

void on_listen(Parse &p, const char *) { p.listen = true; }
void on_console(Parse &, const char *) { logToConsole(); }

void on_antialiasing(Parse &, const char *) {
  if (display_font)
    display_font->setStyleStrategy(QFont::PreferAntialias);
}

void on_bold(Parse &, const char *) {
  if (display_font)
    display_font->setWeight(75);
}

void on_h(Parse &p, const char *) { printUsage(p.argv); }

// "-cdimportdir" and its two siblings switch the import-only mode on even
// without their value.
void on_cdimportdir(Parse &p, const char *) {
  cfg::cdimport_only = true;
  // When the option stands last, the mode is on but the directory keeps its earlier value.
  if (const char *v = p.take())
    cfg::cdimport_only_dir = text(v);
}

void on_cdimportpatid(Parse &p, const char *) {
  cfg::cdimport_only = true;
  if (const char *v = p.take())
    cfg::cdimport_only_patid = text(v);
}

void on_cdimportcfg(Parse &p, const char *) {
  cfg::cdimport_only = true;
  const char *v = p.take();
  if (!v)
    return;
  QString value = text(v);
  // Removes one pair of enclosing quotes, for callers whose quotes were not removed by a shell. A
  // closing quote without an opening one is kept.
  if (value.startsWith(QLatin1Char('"'))) {
    value.remove(0, 1);
    if (value.endsWith(QLatin1Char('"')))
      value.chop(1);
  }
  cfg::cdimport_only_cfg = value;
}

// Two values, both needed; otherwise the option is ignored.
void on_watch_mprint(Parse &p, const char *) {
  // Checked before anything is stored, so the two settings change together or not at all.
  if (p.i + 2 >= p.argc)
    return;
  cfg::watch_mprint = text(p.argv[p.i + 1]);
  cfg::watch_mprint_wl_aet = text(p.argv[p.i + 2]);
  p.i += 2;
}

// Steps over two values without using them; left in place, the main loop would read them as
// arguments of their own.
void on_aufteilung(Parse &p, const char *) {
  if (p.i + 2 < p.argc)
    p.i += 2;
}

// The value is optional and never an option.
void on_use_mapping(Parse &p, const char *) {
  // Looks before taking: in "-use_mapping -bold" the second word stays an option and the built-in
  // resource is used.
  const char *v = p.next();
  if (v && v[0] != '-') {
    cfg::use_mapping = text(v);
    ++p.i;
  } else {
    cfg::use_mapping = QStringLiteral(":/mapping.ini");
  }
}

// A missing value gives an empty login.
QString webLoginValue(Parse &p) {
  const char *v = p.take();
  return v ? text(v) : QString(QLatin1String(""));
}
void on_htuser(Parse &p, const char *) { https_login_user = webLoginValue(p); }
void on_htpass(Parse &p, const char *) { https_login_password = webLoginValue(p); }

// Selects permission system 3 even when the value is missing, so either of the two login options
// is enough to switch to it.
QByteArray rightsLoginValue(Parse &p) {
  const char *v = p.take();
  rechte_system = 3;
  return v ? QByteArray(v) : QByteArray("");
}
void on_user(Parse &p, const char *) { permission_user = rightsLoginValue(p); }
void on_password(Parse &p, const char *) { permission_password = rightsLoginValue(p); }

// The value is checked here because a missing directory ends the program with a usage text, which
// the table's value kinds do not offer.
void on_videorecord(Parse &p, const char *) {
  const char *v = p.take();
  if (!v)
    qFatal("Usage: -videorecord <directory>\n");
  cfg::videorecord = text(v);
  cfg::show_worklist = true;
}

void on_position(Parse &p, const char *) {
  int v[4];
  const char *value = p.next();
  // All four numbers are required: "10x20+300+400" gives a rectangle at 10,20 that is 300 wide and
  // 400 high. Anything shorter ends the program after the message.
  if (!value || scanNumbers(value, "x++", v) != 4) {
    informationBox(QStringLiteral("Usage: -position: startx x starty + width + height"));
    qFatal(" ");
  }
  ++p.i;
  start_position = QRect(v[0], v[1], v[2], v[3]);
}

void on_s(Parse &p, const char *) {
  // A null tag counts as empty and so, like any tag not starting with 'X', needs allowOverrides.
  const char *tag = cfg::config_tagging ? cfg::config_tagging : "";
  if (tag[0] != 'X' && !p.allowOverrides) {
    log_message("-s nur bei ungetaggter Version moeglich, diese hier ist getaggt mit : '%s'\n",
                log_text(tag).constData());
    return;
  }
  const char *v = p.take();
  if (!v) {
    log_message("Usage: -s <servername>\n\n");
    return;
  }
  server_override = QByteArray(v);
}

// ---- options with a value

void on_x(Parse &, const char *v) { start_x = number(v); }
void on_y(Parse &, const char *v) { start_y = number(v); }

void on_ris(Parse &, const char *v) {
  cfg::use_ris_interface = true;
  // "ISOFT" is a short form for one fixed listener name; other values are used as given.
  cfg::RIS_LISTENER = std::strcmp(v, "ISOFT") == 0 ? QStringLiteral("RUV_TESK_LISTENER") : text(v);
}

void on_videorecord_crop(Parse &, const char *v) {
  int crop[4];
  // Fewer than four numbers are fine: "10+20" sets the first two borders and leaves the other two
  // as they were.
  const int n = scanNumbers(v, "+++", crop);
  for (int k = 0; k < n; ++k)
    cfg::videorecord_crop[static_cast<size_t>(k)] = crop[k];
}

void on_rcc(Parse &, const char *v) {
  // A file that does not exist is skipped without a message, and the parse goes on.
  if (QFileInfo::exists(text(v)))
    QResource::registerResource(text(v));
}

void on_splashtime(Parse &, const char *v) {
  // Given in seconds and stored in milliseconds: 2.5 becomes 2500, and a huge value stops at
  // INT_MAX.
  cfg::show_patient_splash_msec = saturatedInt(real(v) * 1000.0);
}

void on_cores(Parse &, const char *v) {
  const int wanted = number(v);
  const int processors = QThread::idealThreadCount();
  // Text without a number reads as 0 and gives 1 core. Larger requests are capped: 16 on a machine
  // with 8 gives 8.
  cfg::ladelogik_cores = wanted <= 0 ? 1 : qMin(wanted, processors);
}

void on_color(Parse &, const char *v) {
  // Preset to 0, so "255,128" gives red 255, green 128 and blue 0.
  int rgb[3] = {0, 0, 0};
  scanNumbers(v, ",,", rgb);
  cfg::color = QColor(rgb[0], rgb[1], rgb[2]);
}

void on_netz(Parse &, const char *v) {
  netz_name = std::strcmp(v, "zelk") == 0 ? QStringLiteral("zelkwind") : text(v);
}

void on_language(Parse &, const char *) {
  qWarning("\nlanguage definition parameter ohne USE_TRANSLATORS !!!\n");
}

void on_sapuser(Parse &, const char *v) {
  sap_user = text(v);
  // The name is used only by system 9, so the option selects it as well; a later rights option can
  // still choose another system.
  rechte_system = 9;
}

void on_acc(Parse &, const char *v) { selection()->acc = QByteArray(v); }

void on_patid(Parse &p, const char *v) {
  selection()->patid = QByteArray(v);
  // Counts as the first positional argument, so in "-patid 5 Smith" the word Smith is number 2 and
  // becomes the user name.
  ++p.positionalCount;
}

void on_siuids(Parse &, const char *v) { selection()->siuids = QByteArray(v); }
void on_cid(Parse &, const char *v) { selection()->cid = QByteArray(v); }

void on_seiuids(Parse &, const char *v) {
  // Depends on argument order: the siuids must already be set when this option is reached,
  // otherwise the program ends.
  if (!start_selection || start_selection->siuids.isEmpty())
    qFatal("-seiuid muss nach -siuid angegeben werden");
  start_selection->seiuids = QByteArray(v);
}

void on_socket_log_file(Parse &, const char *v) { socket_log_switch::set_file_name(QByteArray(v)); }
void on_socket_log_level(Parse &, const char *v) { socket_log_switch::set_level(number(v)); }
void on_binlog(Parse &, const char *v) { startBinLog(v); }

void on_cachedir(Parse &p, const char *v) {
  // Records that the option was given even when overrides are not allowed and the directory itself
  // is left unchanged.
  cachedir_given = true;
  if (p.allowOverrides)
    cfg::cachedir = cacheDirFromValue(v);
}

// How an option treats the argument after it.
enum class ValueUse {
  None,     // takes no value (a handler may take its own)
  Optional, // takes the next argument; a missing one is ignored
  Needed,   // takes the next argument; a missing one ends the parse with -1
  Reject,   // refused like an unknown option
};

// For Optional and Needed rows the main loop calls the handler only with a value present, so those
// handlers use v without a null check. Handlers of None rows receive null and must fetch any value
// through Parse.
struct OptionRow {
  ValueUse use;
  Handler handle; // null: nothing to do beyond taking the value
};

// The second argument only supplies the type, so the NUM macros fit whatever type a cfg key has
// without naming it.
template <typename T> T asKeyType(int v, const T &) { return static_cast<T>(v); }

// Each macro below expands to one row. The lambdas capture nothing, which lets them convert to the
// plain Handler pointer. A surplus row does not compile, but a missing one would be zero-filled
// and act as an option that takes no value and does nothing.
const OptionRow kOptionRows[kCommandLineOptionCount] = {
#define KEY(key, value)                                                                            \
  {                                                                                                \
    ValueUse::None, [](Parse &, const char *) { cfg::key = value; }                                \
  }
#define KEYS(key1, key2, value)                                                                    \
  {                                                                                                \
    ValueUse::None, [](Parse &, const char *) { cfg::key1 = cfg::key2 = value; }                   \
  }
#define SET(global, value)                                                                         \
  {                                                                                                \
    ValueUse::None, [](Parse &, const char *) { global = value; }                                  \
  }
#define NOOP                                                                                       \
  { ValueUse::None, nullptr }
#define REJECT                                                                                     \
  { ValueUse::Reject, nullptr }
#define NUM(key)                                                                                   \
  {                                                                                                \
    ValueUse::Optional, [](Parse &, const char *v) { cfg::key = asKeyType(number(v), cfg::key); }  \
  }
#define REAL(key)                                                                                  \
  {                                                                                                \
    ValueUse::Optional, [](Parse &, const char *v) { cfg::key = real(v); }                         \
  }
#define TEXT(key)                                                                                  \
  {                                                                                                \
    ValueUse::Optional, [](Parse &, const char *v) { cfg::key = text(v); }                         \
  }
#define TAKE                                                                                       \
  { ValueUse::Optional, nullptr }
#define NUM_NEEDED(key)                                                                            \
  {                                                                                                \
    ValueUse::Needed, [](Parse &, const char *v) { cfg::key = asKeyType(number(v), cfg::key); }    \
  }
#define TEXT_NEEDED(key)                                                                           \
  {                                                                                                \
    ValueUse::Needed, [](Parse &, const char *v) { cfg::key = text(v); }                           \
  }
#define TAKE_NEEDED                                                                                \
  { ValueUse::Needed, nullptr }
#define FLAG_CODE(name)                                                                            \
  { ValueUse::None, on_##name }
#define VALUE_CODE(name)                                                                           \
  { ValueUse::Optional, on_##name }
#define NEEDED_CODE(name)                                                                          \
  { ValueUse::Needed, on_##name }
#define VOPT(name, action) action,
#include "config/viewer_options.def"
#undef VOPT
#undef KEY
#undef KEYS
#undef SET
#undef NOOP
#undef REJECT
#undef NUM
#undef REAL
#undef TEXT
#undef TAKE
#undef NUM_NEEDED
#undef TEXT_NEEDED
#undef TAKE_NEEDED
#undef FLAG_CODE
#undef VALUE_CODE
#undef NEEDED_CODE
};

} // namespace

// Returns 0 when all arguments were handled and -1 when a needed value is missing. Unknown options
// do not return at all.
int parseViewerCommandLine(int argc, char **argv, bool allowOverrides) {
  Parse p{argc, argv, 0, allowOverrides};
  // Starts at 1 to skip the program name. Handlers may move p.i further within a pass.
  for (p.i = 1; p.i < argc; ++p.i) {
    const char *arg = argv[p.i];
    if (std::strcmp(arg, "--help") == 0)
      printUsage(argv);
    // Matches by prefix, whatever follows the underscore, and skips the option's value so that it
    // is not taken for a positional argument.
    if (std::strncmp(arg, "-dcmprint_", 10) == 0) {
      p.take();
      continue;
    }
    if (std::strcmp(arg, "-usb") == 0)
      continue;
    // An empty argument also lands here and counts as a position.
    if (arg[0] != '-') {
      positional(arg, ++p.positionalCount);
      continue;
    }
    const int index = commandLineOptionIndex(arg + 1);
    // Row 0 only keeps the reference valid for an unknown name; the check after it ends the
    // program before that row is used.
    const OptionRow &row = kOptionRows[index < 0 ? 0 : index];
    if (index < 0 || row.use == ValueUse::Reject)
      unrecognisedOption(arg);
    const char *value = nullptr;
    if (row.use != ValueUse::None) {
      value = p.take();
      if (!value) {
        // Settings made by earlier options stay in force, and the listen mode below is not
        // decided.
        if (row.use == ValueUse::Needed)
          return -1;
        continue;
      }
    }
    if (row.handle)
      row.handle(p, value);
  }

  // An explicit -listen wins over a start target. Without it, a DICOMDIR or a selection turns
  // listening off, and with neither the configured value stays. It is decided here because the
  // target may come after -listen.
  if (p.listen)
    cfg::listen_mode = true;
  else if (!dicomdir_path.isNull() || start_selection)
    cfg::listen_mode = false;
  return 0;
}
