#include "config/viewer_cmdline.h"

#include "config/archiv_list.h"
#include "core/config_record.h"
#include "config/permissions.h"
#include "core/loader_globals.h"
#include "core/logging.h"
#include "core/system_info.h"
#include "core/tolvar_core.h"
#include "core/socket_log_switch.h"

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

const char *const commandLineOptions[kCommandLineOptionCount] = {
#define VOPT(name, ...) #name,
#include "config/viewer_options.def"
#undef VOPT
};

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
QFont *display_font = nullptr;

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

int commandLineOptionIndex(const char *name) {
  if (!name)
    return -1;
  for (int i = 0; i < kCommandLineOptionCount; ++i)
    if (std::strcmp(commandLineOptions[i], name) == 0)
      return i;
  return -1;
}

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
  while (std::isspace(static_cast<unsigned char>(*s)))
    ++s;
  bool negative = false;
  if (*s == '+' || *s == '-')
    negative = *s++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*s))) {
    if (end)
      *end = nullptr;
    return 0;
  }
  long long v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*s)); ++s)
    if (v <= INT_MAX)
      v = v * 10 + (*s - '0');
  if (end)
    *end = s;
  if (negative)
    return v > -static_cast<long long>(INT_MIN) ? INT_MIN : static_cast<int>(-v);
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

int number(const char *s) { return readNumber(s); }

// A real as C's atof reads it, always in the C locale.
double real(const char *s) {
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(s, nullptr, c);
}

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
  const int count = static_cast<int>(std::strlen(separators)) + 1;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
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

StartSelection *selection() {
  if (!start_selection)
    start_selection = new StartSelection(1);
  return start_selection;
}

// Information box with the window title and one OK button. The text may
// carry typed arguments, so it is never rich text.
void informationBox(const QString &message) {
  if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
    return;
  QMessageBox box(QMessageBox::Information, window_title(), message, QMessageBox::Ok,
                  main_widget());
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

[[noreturn]] void unrecognisedOption(const char *argument) {
  informationBox(QStringLiteral("Unbekannte Option ") + text(argument) + QLatin1Char('\n'));
  qFatal("unknown option %s\n", argument);
}

QString cacheDirFromValue(const char *value) {
  if (std::strcmp(value, ".") == 0)
    return QDir::currentPath();
  QString path = text(value);
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString &name : env.keys())
    path.replace(QLatin1Char('%') + name + QLatin1Char('%'), env.value(name), Qt::CaseInsensitive);
  return QDir::cleanPath(path);
}

// "-console": log-file lines go to the console. The log stream gets its own
// handle on stderr, so closing the log stream never closes stderr itself.
void logToConsole() {
  cfg::redirect_to_console = true;
  cfg::use_logfile = true;
  int fd = dup(fileno(stderr));
  FILE *stream = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!stream) {
    if (fd >= 0)
      close(fd);
    return;
  }
  if (log_file)
    std::fclose(log_file);
  log_file = stream;
}

void startBinLog(const char *path) {
  if (bin_log)
    return;
  bin_log = new BinLog(text(path));
  if (!bin_log->isOpen())
    std::exit(0);
  qInstallMessageHandler(binlog_message_handler);
}

void positional(const char *argument, int index) {
  switch (index) {
  case 1: {
    const QString name = text(argument);
    const QString upper = name.toUpper();
    const QFileInfo file(name);
    if ((upper.contains(QLatin1String("DD")) || upper.contains(QLatin1String("DICOMDIR")) ||
         upper.contains(QLatin1String("TOLVARDD"))) &&
        file.isFile()) {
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

enum class RowAction { Done, Reject, Code };

// The action of the option's table row; Code leaves it to the parser.
RowAction applyFixedAction(int index) {
  switch (index) {
#define KEY(key, value)                                                                            \
  cfg::key = value;                                                                                \
  return RowAction::Done;
#define KEYS(key1, key2, value)                                                                    \
  cfg::key1 = cfg::key2 = value;                                                                   \
  return RowAction::Done;
#define SET(global, value)                                                                         \
  global = value;                                                                                  \
  return RowAction::Done;
#define NOOP return RowAction::Done;
#define REJECT return RowAction::Reject;
#define CODE return RowAction::Code;
#define VOPT(name, action)                                                                         \
  case Opt_##name:                                                                                 \
    action
#include "config/viewer_options.def"
#undef VOPT
#undef KEY
#undef KEYS
#undef SET
#undef NOOP
#undef REJECT
#undef CODE
  }
  return RowAction::Reject;
}

} // namespace

int parseViewerCommandLine(int argc, char **argv, bool allowOverrides) {
  bool listen = false;
  int positionalCount = 0;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (std::strcmp(arg, "--help") == 0)
      printUsage(argv);
    if (std::strncmp(arg, "-dcmprint_", 10) == 0) {
      if (next)
        ++i;
      continue;
    }
    if (std::strcmp(arg, "-usb") == 0)
      continue;
    if (arg[0] != '-') {
      positional(arg, ++positionalCount);
      continue;
    }
    const int index = commandLineOptionIndex(arg + 1);
    const RowAction fixed = index < 0 ? RowAction::Reject : applyFixedAction(index);
    if (fixed == RowAction::Reject)
      unrecognisedOption(arg);
    if (fixed == RowAction::Done)
      continue;

    switch (index) {
    // ---- without a value
    case Opt_en:
      cfg::international = 1;
      qWarning("\n-en ohne USE_TRANSLATORS !!!\n");
      break;
    case Opt_fr:
      cfg::international = 2;
      qWarning("\n-fr ohne USE_TRANSLATORS !!!\n");
      break;
    case Opt_autoload:
      autoload_mode = hide_thin_slices = true;
      cfg::use_hanging = cfg::use_mammo = false;
      break;
    case Opt_http:
    case Opt_https: {
      const bool tls = index == Opt_https;
      rechte_system = 7;
      if (archivList.current) {
        archivList.current->protocol = tls ? 1 : 0;
        archivList.current->port = tls ? 443 : 80;
      }
      break;
    }
    case Opt_listen:
      listen = true;
      break;
    case Opt_console:
      logToConsole();
      break;
    case Opt_antialiasing:
      if (display_font)
        display_font->setStyleStrategy(QFont::PreferAntialias);
      break;
    case Opt_bold:
      if (display_font)
        display_font->setWeight(75);
      break;
    case Opt_h:
      printUsage(argv);

    // ---- a value; a missing one is ignored
    case Opt_fontsize:
    case Opt_lenssize:
    case Opt_lenszoom:
    case Opt_tokensize:
    case Opt_x:
    case Opt_y:
    case Opt_risport:
    case Opt_fusion_port:
    case Opt_q:
    case Opt_footswitch_port:
    case Opt_config_server:
    case Opt_cs:
    case Opt_config_server_backup:
    case Opt_csb:
    case Opt_regid:
    case Opt_tolvarloaderinfo:
    case Opt_ris:
    case Opt_videorecord_crop:
    case Opt_rcc:
    case Opt_befundmonitor:
    case Opt_split:
    case Opt_radcentre_port:
    case Opt_fixedname:
    case Opt_restartargs: {
      if (!next)
        break;
      ++i;
      switch (index) {
      case Opt_fontsize:
        cfg::font_size = number(next);
        break;
      case Opt_lenssize:
        cfg::lupengroesse = number(next);
        break;
      case Opt_lenszoom:
        cfg::lupenzoom = real(next);
        break;
      case Opt_tokensize:
        cfg::token_size = number(next);
        break;
      case Opt_x:
        start_x = number(next);
        break;
      case Opt_y:
        start_y = number(next);
        break;
      case Opt_risport:
        cfg::RIS_PORT = number(next);
        break;
      case Opt_fusion_port:
        cfg::fusion_port = number(next);
        break;
      case Opt_q:
        cfg::jpeg_quality = static_cast<int8_t>(number(next));
        break;
      case Opt_footswitch_port:
        cfg::footswitch_port = text(next);
        break;
      case Opt_config_server:
      case Opt_cs:
        cfg::config_server = text(next);
        break;
      case Opt_config_server_backup:
      case Opt_csb:
        cfg::config_server_backup = text(next);
        break;
      case Opt_regid:
        cfg::registry_id = text(next);
        break;
      case Opt_tolvarloaderinfo:
        cfg::tolvarloaderinfo = text(next);
        break;
      case Opt_ris:
        cfg::use_ris_interface = true;
        cfg::RIS_LISTENER =
            std::strcmp(next, "ISOFT") == 0 ? QStringLiteral("RUV_TESK_LISTENER") : text(next);
        break;
      case Opt_videorecord_crop: {
        int v[4];
        const int n = scanNumbers(next, "+++", v);
        for (int k = 0; k < n; ++k)
          cfg::videorecord_crop[static_cast<size_t>(k)] = v[k];
        break;
      }
      case Opt_rcc:
        if (QFileInfo::exists(text(next)))
          QResource::registerResource(text(next));
        break;
      default:
        break; // taken and not used
      }
      break;
    }

    case Opt_cdimportdir:
    case Opt_cdimportpatid:
    case Opt_cdimportcfg:
      cfg::cdimport_only = true;
      if (!next)
        break;
      ++i;
      if (index == Opt_cdimportdir) {
        cfg::cdimport_only_dir = text(next);
      } else if (index == Opt_cdimportpatid) {
        cfg::cdimport_only_patid = text(next);
      } else {
        QString value = text(next);
        if (value.startsWith(QLatin1Char('"'))) {
          value.remove(0, 1);
          if (value.endsWith(QLatin1Char('"')))
            value.chop(1);
        }
        cfg::cdimport_only_cfg = value;
      }
      break;

    case Opt_watch_mprint:
    case Opt_aufteilung:
      if (i + 2 >= argc)
        break;
      if (index == Opt_watch_mprint) {
        cfg::watch_mprint = text(argv[i + 1]);
        cfg::watch_mprint_wl_aet = text(argv[i + 2]);
      }
      i += 2;
      break;

    case Opt_use_mapping:
      if (next && next[0] != '-') {
        cfg::use_mapping = text(next);
        ++i;
      } else {
        cfg::use_mapping = QStringLiteral(":/mapping.ini");
      }
      break;

    case Opt_htuser:
    case Opt_htpass: {
      const QString value = next ? text(next) : QString(QLatin1String(""));
      if (next)
        ++i;
      (index == Opt_htuser ? https_login_user : https_login_password) = value;
      break;
    }
    case Opt_user:
    case Opt_password: {
      const QByteArray value = next ? QByteArray(next) : QByteArray("");
      if (next)
        ++i;
      rechte_system = 3;
      (index == Opt_user ? permission_user : permission_password) = value;
      break;
    }

    case Opt_videorecord:
      if (!next)
        qFatal("Usage: -videorecord <directory>\n");
      ++i;
      cfg::videorecord = text(next);
      cfg::show_worklist = true;
      break;

    case Opt_position: {
      int v[4];
      if (!next || scanNumbers(next, "x++", v) != 4) {
        informationBox(QStringLiteral("Usage: -position: startx x starty + width + height"));
        qFatal(" ");
      }
      ++i;
      start_position = QRect(v[0], v[1], v[2], v[3]);
      break;
    }

    case Opt_s: {
      const char *tag = cfg::config_tagging ? cfg::config_tagging : "";
      if (tag[0] != 'X' && !allowOverrides) {
        log_message("-s nur bei ungetaggter Version moeglich, diese hier ist getaggt mit : '%s'\n",
                    tag);
        break;
      }
      if (!next) {
        log_message("Usage: -s <servername>\n\n");
        break;
      }
      ++i;
      server_override = QByteArray(next);
      break;
    }

    // ---- a value; standing last ends the parse with -1
    case Opt_autoload_days:
    case Opt_cachesize:
    case Opt_monitor:
    case Opt_ris_sync_mode:
    case Opt_oo_befund_hl7_port:
    case Opt_oo_befund_hl7_server:
    case Opt_stylesheet:
    case Opt_style:
    case Opt_wiki:
    case Opt_splashtime:
    case Opt_cores:
    case Opt_color:
    case Opt_netz:
    case Opt_language:
    case Opt_sapuser:
    case Opt_acc:
    case Opt_patid:
    case Opt_siuids:
    case Opt_cid:
    case Opt_seiuids:
    case Opt_logfile:
    case Opt_syslog:
    case Opt_socket_log_file:
    case Opt_socket_log_level:
    case Opt_binlog:
    case Opt_cachedir:
      if (!next)
        return -1;
      ++i;
      switch (index) {
      case Opt_autoload_days:
        cfg::autoload_days = number(next);
        break;
      case Opt_cachesize:
        cfg::cache_free_space = number(next);
        break;
      case Opt_monitor:
        cfg::start_on_monitor = number(next);
        break;
      case Opt_ris_sync_mode:
        cfg::ris_sync_mode = number(next);
        break;
      case Opt_oo_befund_hl7_port:
        cfg::oo_befund_hl7_port = number(next);
        break;
      case Opt_oo_befund_hl7_server:
        cfg::oo_befund_hl7_server = text(next);
        break;
      case Opt_stylesheet:
        cfg::stylesheet = text(next);
        break;
      case Opt_style:
        cfg::style = text(next);
        break;
      case Opt_wiki:
        cfg::wiki_page = text(next);
        break;
      case Opt_splashtime:
        cfg::show_patient_splash_msec = saturatedInt(real(next) * 1000.0);
        break;
      case Opt_cores: {
        const int wanted = number(next);
        const int processors = QThread::idealThreadCount();
        cfg::ladelogik_cores = wanted <= 0 ? 1 : qMin(wanted, processors);
        break;
      }
      case Opt_color: {
        int rgb[3] = {0, 0, 0};
        scanNumbers(next, ",,", rgb);
        cfg::color = QColor(rgb[0], rgb[1], rgb[2]);
        break;
      }
      case Opt_netz:
        netz_name = std::strcmp(next, "zelk") == 0 ? QStringLiteral("zelkwind") : text(next);
        break;
      case Opt_language:
        qWarning("\nlanguage definition parameter ohne USE_TRANSLATORS !!!\n");
        break;
      case Opt_sapuser:
        sap_user = text(next);
        rechte_system = 9;
        break;
      case Opt_acc:
        selection()->acc = QByteArray(next);
        break;
      case Opt_patid:
        selection()->patid = QByteArray(next);
        ++positionalCount;
        break;
      case Opt_siuids:
        selection()->siuids = QByteArray(next);
        break;
      case Opt_cid:
        selection()->cid = QByteArray(next);
        break;
      case Opt_seiuids:
        if (!start_selection || start_selection->siuids.isEmpty())
          qFatal("-seiuid muss nach -siuid angegeben werden");
        start_selection->seiuids = QByteArray(next);
        break;
      case Opt_socket_log_file:
        socket_log_switch::set_file_name(QByteArray(next));
        break;
      case Opt_socket_log_level:
        socket_log_switch::set_level(number(next));
        break;
      case Opt_binlog:
        startBinLog(next);
        break;
      case Opt_cachedir:
        cachedir_given = true;
        if (allowOverrides)
          cfg::cachedir = cacheDirFromValue(next);
        break;
      default:
        break; // "logfile", "syslog": taken and not used
      }
      break;
    }
  }

  if (listen)
    cfg::listen_mode = true;
  else if (!dicomdir_path.isNull() || start_selection)
    cfg::listen_mode = false;
  return 0;
}
