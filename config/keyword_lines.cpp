#include "config/keyword_lines.h"

#include "config/archiv_list.h"
#include "config/config_file_text.h"
#include "config/permissions.h"
#include "core/config_record.h"
#include "core/gui/tolvar_core.h"
#include "core/loader_globals.h"
#include "core/log/logging.h"
#include "core/log/socket_log_switch.h"
#include "core/texts.h"

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QProcessEnvironment>
#include <QSet>
#include <QThread>
#include <QtGlobal>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>

QList<NetworkListEntry> network_list;

namespace {
// network_list's entries as keys, so a duplicate is found without a scan.
QSet<QString> g_networkListIndex;

QString networkListKey(const NetworkListEntry &e) {
  // Words hold no blank; the lengths keep first and second apart.
  return QString::number(e.first.size()) + QLatin1Char(':') + e.first +
         QString::number(e.second.size()) + QLatin1Char(':') + e.second +
         e.words.join(QLatin1Char(' '));
}

// The index follows the list also when someone else changed the list.
void syncNetworkListIndex() {
  if (g_networkListIndex.size() == network_list.size())
    return;
  g_networkListIndex.clear();
  for (const NetworkListEntry &e : qAsConst(network_list))
    g_networkListIndex.insert(networkListKey(e));
}
} // namespace

void resetKeywordLineState() {
  network_list.clear();
  g_networkListIndex.clear();
}

QStringList splitToStringList(const char *text, char separator) {
  QStringList parts = QString::fromLatin1(text ? text : "").split(QLatin1Char(separator));
  for (QString &p : parts)
    p = p.trimmed();
  return parts;
}

namespace {

// What a handler gets: the line, the text right behind the keyword, the text
// behind the keyword and one separator character, and the reading.
struct Line {
  const char *line;
  const char *afterKeyword;
  const char *afterSeparator;
  ConfigReading &reading;
};

// A keyword that ends in a word character (letter, digit, "_") matches only
// where the line's word ends too, so "tokens" does not take
// "tokens_entzerren" and "offline" not "offline_sync_interval".
enum Rule {
  Prefix,     // the line begins with the keyword as a whole word
  Whole,      // the line is exactly the keyword
  NeedsValue, // the keyword as a whole word, a separator and at least one more character
  Family,     // the line begins with the keyword; a name or number may follow
};

struct Keyword {
  const char *keyword;
  Rule rule;
  void (*handle)(const Line &);
};

QString tr(const char *text) { return QCoreApplication::translate("QObject", text); }

void infoBox(const QString &text) { message_box(1, text); }

QString latin1Trimmed(const char *v) { return QString::fromLatin1(v).trimmed(); }
QString utf8Trimmed(const char *v) { return QString::fromUtf8(cfgtext::trimmed(v)); }

// Truth text; an empty value gives emptyValue.
bool truthOrDefault(const char *v, bool emptyValue) {
  return cfgtext::trimmed(v).isEmpty() ? emptyValue : cfgtext::truthText(v);
}

// "decimal": the whole trimmed value, else the key keeps its value.
void decimalInt(const char *v, int &key) {
  bool ok = false;
  const int n = cfgtext::trimmed(v).toInt(&ok, 10);
  if (ok)
    key = n;
}
template <typename Real> void decimalReal(const char *v, Real &key) {
  bool ok = false;
  const float x = cfgtext::trimmed(v).toFloat(&ok);
  if (ok && std::isfinite(x))
    key = Real(x);
}

// True, or (atoi of the value) > 0 when a value is given.
bool trueUnlessZero(const char *v) {
  const QByteArray t = cfgtext::trimmed(v);
  return t.isEmpty() || cfgtext::atoiC(t.constData()) > 0;
}

// Clears the set and inserts the trimmed value's ","-parts (empty ones too).
void fillSet(QSet<QString> &set, const char *v) {
  set.clear();
  for (const QByteArray &part : cfgtext::trimmed(v).split(','))
    set.insert(QString::fromLatin1(part).trimmed());
}

ARCHIV *requireArchive(const Line &l, const char *fatalText) {
  if (!l.reading.legacyArchive)
    qFatal("%s", fatalText);
  return l.reading.legacyArchive;
}

QHostAddress addressOrNull(const char *v) {
  QHostAddress a;
  if (!a.setAddress(QString::fromUtf8(v)))
    return QHostAddress();
  return a;
}

bool validAddress(const QString &text) { return QHostAddress().setAddress(text); }

// "%NAME%" of every environment variable (any case) replaced by its value,
// then the path cleaned.
QString substituteCacheDir(QString value) {
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const QString &name : env.keys()) {
    if (name.isEmpty())
      continue;
    value.replace(QLatin1Char('%') + name + QLatin1Char('%'), env.value(name), Qt::CaseInsensitive);
  }
  return value.isEmpty() ? value : QDir::cleanPath(value);
}

// ---- archives and tenants -------------------------------------------------

void archivLine(const Line &l) {
  const QStringList parts = splitToStringList(l.afterKeyword, ',');
  if (parts.size() < 2)
    qFatal("Not enough arguemnts for archive\n");
  int protocol = -1;
  if (parts.size() >= 3 && !parts[2].isEmpty()) {
    if (parts[2] == QLatin1String("http"))
      protocol = 0;
    else if (parts[2] == QLatin1String("https"))
      protocol = 1;
    else
      infoBox(tr("Unknown archive type in config file"));
  }
  ConfigReading &r = l.reading;
  if (!r.legacyArchive) {
    archivList.clear();
    if (!server_override.isEmpty()) {
      const QString host = QString::fromUtf8(server_override);
      ARCHIV *o = archivList.add(host, host, -1);
      archivList.setCurrent(o);
      r.legacyArchive = o;
    } else {
      servername = parts[1].toUtf8();
      if (protocol == -1)
        cfg::config_server = parts[1];
    }
  }
  ARCHIV *a = archivList.add(parts[0], parts[1], protocol);
  if (!r.legacyArchive)
    archivList.setCurrent(a);
  r.legacyArchive = a;
}

void mandantLine(const Line &l) {
  ARCHIV *a = requireArchive(l, "Mandant ohne Archiv in Configfile\n");
  const QStringList parts = splitToStringList(l.afterKeyword, ',');
  if (parts.size() != 2)
    qFatal("Mandant ohne DatenbankID in Configfile: %s\n", log_text(l.afterKeyword).constData());
  a->addMandant(parts[0], parts[1].toUtf8());
}

void houseIdLine(const Line &l, bool local) {
  ARCHIV *a = requireArchive(l, "HouseId ohne Archiv in Configfile\n");
  const QStringList parts = splitToStringList(l.afterKeyword, ',');
  if (parts.size() > 1)
    qDebug("HouseId mit mehr als einem Parameter (ignoriert) in Configfile: %s\n",
           log_text(l.afterKeyword).constData());
  bool ok = false;
  const int n = parts[0].toInt(&ok, 10);
  if (!ok)
    qFatal("HouseId mit ungültigem Parameter in Configfile: %s\n",
           log_text(l.afterKeyword).constData());
  (local ? a->houseid_local : a->houseid_active) = n;
}

void burnerLine(QList<CdBurner> &list, const char *value) {
  const QStringList parts = splitToStringList(value, ',');
  if (parts[0] == QLatin1String("clear"))
    list.clear();
  else if (parts.size() >= 3)
    list.append(CdBurner(parts[0], parts[1], parts[2]));
}

// ---- receivers --------------------------------------------------------------

const char kBadPort[] = "\nist kein gueltiger Dicom Receiver Port";
const char kEmptyAet[] = "\nist kein gueltiger Dicom Receiver\nLeere AET";
const char kFewColumns[] = "\nist kein gueltiger Dicom Receiver\nZu wenige Spalten";

void dicomReceiverLine(const Line &l) {
  const QStringList parts = splitToStringList(l.afterKeyword, ',');
  QString error;
  if (parts[0] == QLatin1String("clear")) {
    dicom_receiver.clear();
  } else if (parts.size() >= 5) {
    const int port = parts[2].toInt();
    if (port < 1 || port > 65535)
      error = parts[2] + QLatin1String(kBadPort);
    else if (!validAddress(parts[1]))
      error = parts[1] + QLatin1String(" ist keine gueltige Dicom Receiver IP");
    else if (parts[3].isEmpty() || parts[4].isEmpty())
      error = from_utf8(l.line) + QLatin1String(kEmptyAet);
    else
      dicom_receiver.append(DicomReceiver(parts[0], parts[1], port, parts[3], parts[4], 0));
  } else {
    error = from_utf8(l.line) + QLatin1String(kFewColumns);
  }
  if (!error.isEmpty())
    infoBox(error);
}

void dicomLocalExternalLine(const Line &l) {
  const QStringList parts = splitToStringList(l.afterKeyword, ',');
  if (parts[0] == QLatin1String("clear"))
    dicom_local_archiv_external_objects.clear();
  else if (parts.size() >= 5)
    dicom_local_archiv_external_objects.append(DicomReceiver(
        parts[0], parts[1], parts[2].toInt(), QStringLiteral("TCDIMPORT"), parts[4], 0));
}

void dicomInternetLine(const Line &l) {
  const QStringList parts = splitToStringList(l.afterKeyword, ',');
  QString error;
  if (parts.size() >= 4) {
    const int port = parts[1].toInt();
    if (port < 1 || port > 65535)
      error = parts[1] + QLatin1String(kBadPort);
    else if (parts[0].isEmpty())
      error = QStringLiteral("\nIp ist leer");
    else if (parts[2].isEmpty() || parts[3].isEmpty())
      error = from_utf8(l.line) + QLatin1String(kEmptyAet);
    else
      dicom_internet =
          DicomReceiver(QStringLiteral("Internet"), parts[0], port, parts[2], parts[3], 0);
  } else {
    error = from_utf8(l.line) + QLatin1String(kFewColumns);
  }
  if (!error.isEmpty())
    infoBox(QStringLiteral("dicom_internet: ") + QString::fromLatin1(l.afterKeyword) +
            QLatin1Char('\n') + error);
}

void clientUidLine(const Line &l) {
  const int n = cfgtext::atoiC(l.afterKeyword);
  if (n > 0)
    cfg::client_uid = QByteArray::number(n);
  else if (l.reading.interactive)
    infoBox(tr("Invalid client_uid in config file"));
}

// ---- servers and network ------------------------------------------------------

void servernameLine(const Line &l) {
  const QByteArray v(l.afterSeparator);
  const int comma = v.indexOf(',');
  if (comma >= 0) {
    second_servername = v.mid(comma + 1);
    servername = v.left(comma);
  } else {
    servername = v;
  }
}

void casedbServerLine(const Line &l) {
  const QStringList parts = from_utf8(l.afterSeparator).trimmed().split(QLatin1Char(','));
  if (parts.size() < 2)
    return;
  cfg::casedb_server_name = parts[0].trimmed();
  cfg::casedb_server = parts[1].trimmed();
  if (parts.size() >= 3)
    cfg::casedb_server_backup = parts[2].trimmed();
}

void networkListLine(const Line &l) {
  const QString v = latin1Trimmed(l.afterKeyword);
  if (v.compare(QLatin1String("clear"), Qt::CaseInsensitive) == 0) {
    network_list.clear();
    g_networkListIndex.clear();
    return;
  }
  NetworkListEntry e;
  const int c1 = v.indexOf(QLatin1Char(','));
  e.first = v.left(c1).trimmed(); // all of it when there is no ","
  if (c1 >= 0) {
    const int c2 = v.indexOf(QLatin1Char(','), c1 + 1);
    e.second = v.mid(c1 + 1, c2 < 0 ? -1 : c2 - c1 - 1).trimmed();
    if (c2 >= 0)
      e.words = v.mid(c2 + 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
  }
  if (e.first.isEmpty() || e.second.isEmpty())
    return;
  // A full list takes nothing more, a duplicate included.
  if (network_list.size() >= kMaxNetworkListEntries)
    return;
  syncNetworkListIndex();
  if (!g_networkListIndex.contains(networkListKey(e))) {
    g_networkListIndex.insert(networkListKey(e));
    network_list.append(e);
  }
}

// ---- values -------------------------------------------------------------------

void centerwindowLine(const Line &l) {
  static const std::array<std::array<int, 2> *, 11> keys = {
      &cfg::centerwindow_key_f1,  &cfg::centerwindow_key_f2, &cfg::centerwindow_key_f3,
      &cfg::centerwindow_key_f4,  &cfg::centerwindow_key_f5, &cfg::centerwindow_key_f6,
      &cfg::centerwindow_key_f7,  &cfg::centerwindow_key_f8, &cfg::centerwindow_key_f9,
      &cfg::centerwindow_key_f10, &cfg::centerwindow_key_f11};
  const char *p = l.afterKeyword;
  int n = 0, centre = 0, width = 0;
  if (!cfgtext::scanInt(p, n) || !cfgtext::scanInt(p, centre) || !cfgtext::scanInt(p, width))
    return;
  if (n >= 1 && n <= 11)
    *keys[size_t(n - 1)] = {centre, width};
}

// Reads up to count numbers joined by the given literal characters (scanf
// style: "%d+%d..."); returns how many were read.
int scanJoined(const char *p, const char *joins, int *out, int count) {
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      if (*p != joins[i - 1])
        return i;
      ++p;
    }
    if (!cfgtext::scanInt(p, out[i]))
      return i;
  }
  return count;
}

void videorecordCropLine(const Line &l) {
  int v[4];
  const int got = scanJoined(l.afterSeparator, "+++", v, 4);
  for (int i = 0; i < got; ++i)
    cfg::videorecord_crop[size_t(i)] = v[i];
}

void positionLine(const Line &l) {
  int v[4];
  if (scanJoined(l.afterKeyword, "x++", v, 4) == 4)
    start_position = QRect(v[0], v[1], v[2], v[3]);
}

void showContextHelpLine(const Line &l) {
  const char *blank = std::strchr(l.line, ' ');
  int n = 1;
  if (blank) {
    while (*blank == ' ')
      ++blank;
    n = cfgtext::atoiC(blank);
  }
  cfg::show_context_help = (n >= 0 && n <= 2) ? n : 1;
}

void coresLine(const Line &l) {
  int n = cfgtext::atoiC(l.afterSeparator);
  const int cpus = QThread::idealThreadCount();
  if (n <= 0)
    n = 1;
  if (cpus > 0 && n > cpus)
    n = cpus;
  cfg::ladelogik_cores = n;
}

void taskbarLine(const Line &l) {
  const QString v = QString::fromUtf8(l.afterKeyword);
  bool ok = false;
  const int n = v.toInt(&ok, 10);
  cfg::taskbar_always_visible = v.isEmpty() || (ok && n > 0);
}

void skipDefaultCwLine(const Line &l) {
  cfg::skipdefaultcw_modalities.clear();
  const QByteArray v = cfgtext::trimmed(l.afterKeyword);
  if (!v.startsWith('='))
    return;
  for (const QString &part :
       QString::fromLatin1(v.mid(1)).split(QLatin1Char(','), Qt::SkipEmptyParts))
    cfg::skipdefaultcw_modalities.insert(part.trimmed());
}

void defaultProfileLine(const Line &l) {
  bool ok = false;
  const int n = cfgtext::trimmed(l.afterKeyword).toInt(&ok, 10);
  if (ok)
    cfg::default_profile = QString::number(n);
}

void watchMprintLine(const Line &l) {
  const QStringList parts = splitToStringList(l.afterSeparator, ',');
  if (parts.size() == 2) {
    cfg::watch_mprint = parts[0];
    cfg::watch_mprint_wl_aet = parts[1];
  }
}

// clang-format off
#define SET_TRUE(k) { #k, Prefix, [](const Line &) { cfg::k = true; } }
#define SET(kw, stmt) { kw, Prefix, [](const Line &) { stmt; } }
// Value behind the keyword (K) or behind the separator (S).
#define WITH_K(kw, stmt) { kw, Prefix, [](const Line &l) { const char *v = l.afterKeyword; stmt; } }
#define WITH_S(kw, stmt) { kw, Prefix, [](const Line &l) { const char *v = l.afterSeparator; stmt; } }
// Behind the separator, at least one character.
#define NEEDS(kw, stmt) { kw, NeedsValue, [](const Line &l) { const char *v = l.afterSeparator; stmt; } }
#define CALL(kw, fn) { kw, Prefix, fn }
#define NOTHING(kw) { kw, Prefix, [](const Line &) {} }
#define TRUTH_K(k) WITH_K(#k, cfg::k = truthOrDefault(v, true))
#define TRUTH_K_KEEP(k) WITH_K(#k, cfg::k = truthOrDefault(v, cfg::k))
#define TRUTH_S(k) WITH_S(#k, cfg::k = truthOrDefault(v, true))
#define LATIN1_K(k) WITH_K(#k, cfg::k = latin1Trimmed(v))
#define UTF8_K(k) WITH_K(#k, cfg::k = utf8Trimmed(v))
// clang-format on

const Keyword kKeywords[] = {
    CALL("servername", servernameLine),
    SET("dual", cfg::nr_monitors = 2),
    NOTHING("show_stddev"),
    SET_TRUE(show_medicad),
    LATIN1_K(medicad_application_from_server),
    LATIN1_K(medicad_exportdir_from_server),
    LATIN1_K(medicad_importdir_from_server),
    {"create_usb_cache", Whole, [](const Line &) { cfg::create_usb_cache = true; }},
    SET_TRUE(serien_sortieren_nach_series_instance_number),
    WITH_K("is_vital_vitrea_active", cfg::is_vital_vitrea_active = trueUnlessZero(v)),
    WITH_S("vital_vitrea_parameter", cfg::vital_vitrea_parameter = utf8Trimmed(v)),
    SET_TRUE(show_syngo),
    UTF8_K(syngo_application_from_server),
    UTF8_K(syngo_pattern_from_server),
    SET_TRUE(show_intellispace),
    SET_TRUE(show_multitab_pdf_befund),
    SET_TRUE(varnok_merkmale_filter),
    SET("no_varnok_merkmale_filter", cfg::varnok_merkmale_filter = false),
    TRUTH_S(varnok_merkmale_mit_zeitfilter),
    TRUTH_K(malkasten_show_kreis_mittelpunkt),
    {"centerwindow_key_f", Family, centerwindowLine}, // followed by the key's number
    WITH_K("snapshot_active", cfg::snapshot_active = trueUnlessZero(v)),
    WITH_K("mammolocalizer", cfg::mammolocalizer = trueUnlessZero(v)),
    SET("language ",
        qWarning("%s", "\nlanguage definition in kalmiran.cfg ohne USE_TRANSLATORS !!!\n")),
    WITH_K("modality_types: ", cfg::modality_types = QString::fromUtf8(v)),
    CALL("archiv: ", archivLine),
    WITH_K("backup_dns_name: ",
           requireArchive(l, "backup dns name ohne Archiv in Configfile\n")->backup_dns_name =
               QString::fromUtf8(v)),
    CALL("mandant: ", mandantLine),
    CALL("houseid_local:", [](const Line &l) { houseIdLine(l, true); }),
    CALL("houseid_active:", [](const Line &l) { houseIdLine(l, false); }),
    WITH_K("highspeed_fssrv_proxy: ",
           requireArchive(l, "highspeed_fssrv_proxy ohne Archiv in Configfile\n")
               ->highspeed_fssrv_proxy = addressOrNull(v)),
    WITH_K("highspeed_patientsearch_address: ",
           requireArchive(l, "highspeed_patientsearch_address ohne Archiv in Configfile\n")
               ->highspeed_patientsearch_address = addressOrNull(v)),
    WITH_K("default_mandant: ",
           requireArchive(l, "default mandant ohne Archiv in Configfile\n")->default_mandant =
               QString::fromUtf8(v)),
    WITH_K("cdbrenner: ",
           burnerLine(requireArchive(l, "cdbrenner ohne Archiv in Configfile\n")->cd_burners, v)),
    CALL("client_uid: ", clientUidLine),
    CALL("dicom_receiver: ", dicomReceiverLine),
    CALL("dicom_local_archiv_external_objects: ", dicomLocalExternalLine),
    WITH_K("cdbrennserver: ", burnerLine(cdBurners, v)),
    CALL("dicom_internet: ", dicomInternetLine),
    WITH_K("worklist: ", (void)splitToStringList(v, ',')),
    WITH_K("config_server: ", cfg::config_server = QString::fromUtf8(v)),
    SET_TRUE(zuweiserspezifische_siuid),
    SET_TRUE(send_crashlog),
    SET_TRUE(show_MR_labels),
    SET_TRUE(db_comment_field),
    CALL("show_context_help", showContextHelpLine),
    SET_TRUE(send_to_internet_via_token),
    SET_TRUE(send_to_internet),
    // The file counts monitors from 1.
    WITH_S("monitor",
           cfg::start_on_monitor = int(qMax<long long>(INT_MIN, (long long)cfgtext::atoiC(v) - 1))),
    WITH_S("splashtime",
           cfg::show_patient_splash_msec = cfgtext::truncateToInt(cfgtext::atofC(v) * 1000.0)),
    NOTHING("befundmonitor"),
    CALL("position ", positionLine),
    SET_TRUE(blackandwhite),
    WITH_K("cgidbsrv_path",
           requireArchive(l, "cgidbsrv_path ohne Archiv in Configfile\n")->cgidbsrv_path =
               QString::fromUtf8(v)),
    SET_TRUE(show_estimated_cdburn_size),
    SET_TRUE(cache_beim_beenden_loeschen),
    SET_TRUE(show_drop_areas),
    SET_TRUE(multi_patient_cd),
    SET("citrix", cfg::terminalserver = true),
    SET_TRUE(terminalserver),
    NEEDS("cachedir", cfg::cachedir = substituteCacheDir(QString::fromLatin1(v))),
    SET_TRUE(use_study_scripthandler),
    {"cores", NeedsValue, coresLine},
    SET("nostartsplash", cfg::halcyra_splash = false),
    SET_TRUE(varnok_pat_void3_as_vip),
    SET_TRUE(casenr_available),
    WITH_K("style ", cfg::style = QString::fromUtf8(v);
           qDebug("Configfile style: %s\n", log_text(cfg::style).constData())),
    WITH_K("stylesheet ", cfg::stylesheet = QString::fromUtf8(v);
           qDebug("Configfile stylesheet: %s\n", log_text(cfg::stylesheet).constData())),
    SET("postgres", cfg::db_type = 1),
    {"no11", Whole, [](const Line &) { cfg::RESIZE11 = false; }},
    SET("exttex", cfg::beliebige_texturgroessen = true),
    SET("crlocalizer", cfg::crlocalizer = 1),
    SET("nometa", cfg::cache_metadata = false),
    SET("notextures", cfg::texture_on_off_default = false),
    NEEDS("server", servername = QByteArray(v)),
    NEEDS("cachesize", cfg::cache_free_space = cfgtext::atoiC(v)),
    WITH_S("netz", if (netz_name.isEmpty()) netz_name = QString::fromUtf8(v)),
    CALL("taskbar_always_visible", taskbarLine),
    SET("offline", cfg::work_offline = 2),
    SET("online", cfg::work_offline = 0),
    SET("anonym", anonym_mode = true),
    NOTHING("vertical"),
    SET("fullscreen", fullscreen = 1),
    SET("nofullscreen", fullscreen = 0),
    SET("no_drop_areas", cfg::show_drop_areas = false),
    SET_TRUE(datacare_with_acc),
    WITH_S("fontsize", cfg::font_size = cfgtext::atoiC(v)),
    WITH_S("tokensize", cfg::token_size = cfgtext::atoiC(v)),
    SET("tokens", cfg::cr_bilder_sofort_zeigen = false),
    SET("notokens", cfg::cr_bilder_sofort_zeigen = true),
    {"dcmprint_", Family, [](const Line &) {}},
    SET("mammo", cfg::use_hanging = true; cfg::use_mammo = true),
    SET_TRUE(use_hanging),
    SET("nops", cfg::use_presentation_states = false),
    WITH_K("videorecord ", cfg::videorecord = QString::fromUtf8(v).simplified();
           cfg::show_worklist = true; cfg::tolvar_live = false),
    SET_TRUE(show_worklist),
    SET_TRUE(import_greyscale_only),
    SET("radoffice", cfg::use_radoffice_dll = true),
    CALL("videorecord_crop", videorecordCropLine),
    SET("videocapture", cfg::videocapture = true; cfg::show_worklist = true),
    SET_TRUE(vidarscanner),
    CALL("watch_mprint", watchMprintLine),
    WITH_S("footswitch_port", cfg::footswitch_port = QString::fromUtf8(v)),
    WITH_S("ris", cfg::RIS_LISTENER = QString::fromUtf8(v); cfg::use_ris_interface = true),
    SET_TRUE(filter_study_mandant),
    SET_TRUE(find_snapshot_mandant),
    SET_TRUE(glwidgets_rueckwaerts_sortieren),
    SET("no_cdburn", cfg::cdburn = false),
    SET("no_localimport", cfg::localimport = false),
    SET("no_show_drivelist", cfg::show_drivelist = false),
    SET_TRUE(show_debug_messages),
    SET("nofusion", cfg::fusion_port = 0),
    SET("no_global_mandant_if_ris_call", cfg::use_global_mandant_if_ris_call = false),
    SET_TRUE(import_on_media_changed),
    SET("no_import_on_media_changed", cfg::import_on_media_changed = false),
    NEEDS("fusion_port", cfg::fusion_port = cfgtext::atoiC(v)),
    WITH_S("ffplay_base_url", cfg::ffplay_base_url = QString::fromUtf8(v)),
    SET_TRUE(show_structured_reports_in_workspace),
    SET_TRUE(ko_tabs_movable),
    SET_TRUE(ko_tabs_ignore_currentindex),
    SET_TRUE(https_dicom_send),
    WITH_S("dicom_default_receiver_name",
           cfg::dicom_default_receiver_name = QString::fromUtf8(v).simplified()),
    SET_TRUE(use_anaplus_login_slot),
    SET_TRUE(use_anaplus_image_study_slot),
    SET_TRUE(use_anaplus_patient_study_signal),
    SET_TRUE(use_anaplus_interpretation_signal),
    SET_TRUE(use_anaplus_dictation_signal),
    SET_TRUE(use_anaplus_dictation_with_vr_signal),
    SET_TRUE(show_anaplus_menu),
    SET("viewer_set_ct_filter_thickslices", cfg::default_ct_slice_filter = 0),
    SET("viewer_set_ct_filter_thinslices", cfg::default_ct_slice_filter = 1),
    SET("viewer_set_ct_filter_none", cfg::default_ct_slice_filter = 1000),
    SET_TRUE(use_scanhelper),
    SET("no_sumatrapdf", cfg::use_sumatrapdf = false),
    SET_TRUE(show_malkasten_pfeil_winkel),
    SET_TRUE(no_special_sort_for_volume),
    SET("noautosync", cfg::autosync_default = false),
    SET_TRUE(password_free_ko_managment),
    SET("password_free_ko_management", cfg::password_free_ko_managment = true),
    WITH_K("malkasten_snap_angle", decimalReal(v, cfg::malkasten_snap_angle)),
    SET("isoft_call_with_pc", cfg::isoft_activate_patient_via_pid =
                                  QStringLiteral("call_iSOFT?tp=ACTIVATE_PATIENT&pc=%1")),
    TRUTH_K(is_worklist_entry_on_studysend_active),
    TRUTH_K(override_siuid_on_worklist_studysend),
    TRUTH_K(fill_bef_id_if_sr),
    WITH_S("socket_log_file", socket_log_switch::set_file_name(QByteArray(v))),
    WITH_S("socket_log_level", socket_log_switch::set_level(cfgtext::atoiC(v))),
    SET_TRUE(show_terarecon_intuition),
    UTF8_K(terarecon_intuition_application_from_server),
    UTF8_K(terarecon_intuition_pattern_from_server),
    UTF8_K(worklist_studysend_static_patient_values),
    SET_TRUE(use_textbausteine),
    UTF8_K(intellispace_application_from_server),
    UTF8_K(intellispace_pattern_from_server),
    SET_TRUE(show_winscribe),
    UTF8_K(winscribe_pattern_from_server),
    UTF8_K(winscribe_application_from_server),
    WITH_K("winscribe_mode", cfg::winscribe_mode = cfgtext::trimmed(v).toInt()),
    SET_TRUE(show_webview_sap_befund),
    UTF8_K(webview_sap_befund_application_from_server),
    UTF8_K(webview_sap_befund_params_from_server),
    TRUTH_K(show_tolvar2edossier),
    TRUTH_K(tolvar2edossier_terminate_on_patient_change),
    LATIN1_K(tolvar2edossier_application),
    LATIN1_K(tolvar2edossier_dir),
    LATIN1_K(tolvar2edossier_params),
    LATIN1_K(tolvar2edossier_text),
    SET_TRUE(show_remote_help),
    SET("evaluate_permission_pstate_view", evaluate_permission_pstate_view = 1),
    SET("evaluate_permission_worklist_view", evaluate_permission_worklist_view = 1),
    SET_TRUE(special_compare_fullscreen),
    SET_TRUE(tokenview_per_compare_study),
    WITH_S("all_profiles", fillSet(cfg::all_profiles, v)),
    CALL("default_profile", defaultProfileLine),
    TRUTH_K(show_all_tokens),
    WITH_K("max_hl7todcm_structured_reports", decimalInt(v, cfg::max_hl7todcm_structured_reports)),
    TRUTH_K(always_show_playback_dialog),
    NEEDS("visualinspection_reminder_time",
          cfg::visualinspection_reminder_time = double(cfgtext::atolC(v))),
    SET_TRUE(visualinspection_reminder),
    SET("quick_visualinspection", cfg::quickVisualinspection = true),
    SET_TRUE(visualinspection),
    SET_TRUE(check_ssl_errors),
    WITH_S("studymodel_dateformat", cfg::studymodel_dateformat = latin1Trimmed(v)),
    TRUTH_K(workspace_dependent_border_colors),
    TRUTH_K_KEEP(load_ko_on_riscall),
    TRUTH_K_KEEP(update_tokencontainer_on_searchresult_click),
    NEEDS("datacare_port", decimalInt(v, cfg::datacare_port)),
    NEEDS("datacare_password_timeout", decimalInt(v, cfg::datacare_password_timeout)),
    SET_TRUE(open_scnport),
    NEEDS("live_cursor_maximalabstand", decimalReal(v, cfg::live_cursor_maximalabstand)),
    WITH_S("imported_from_extern_regexp", cfg::imported_from_extern_regexp = latin1Trimmed(v)),
    SET_TRUE(quick_iso_import),
    SET_TRUE(quick_import_on_media_changed),
    SET_TRUE(case_sensitive_patientname),
    SET_TRUE(db_mpi_houseid_supported),
    SET_TRUE(rechte_via_remotesystemuser),
    SET_TRUE(use_modifystudydialog),
    SET_TRUE(use_demo_termin_name_field),
    SET_TRUE(structured_report_accesionnumber_check),
    SET_TRUE(show_presentation_state_send_success),
    SET_TRUE(show_snapshot_send_success),
    SET_TRUE(use_translation_vector),
    TRUTH_K(use_new_befunddialog),
    TRUTH_K(allow_copy_malkasten_element),
    TRUTH_K(allow_serien_malkasten),
    TRUTH_K(export_anonymized_sr_and_pdf),
    SET_TRUE(support_clut_in_monochrome),
    SET_TRUE(prefer_clut_in_monochrome),
    SET("zeige_referenzlinien_default", cfg::zeige_referenzlinien_default = 1),
    SET_TRUE(show_all_slices_in_localizer),
    SET("show_one_slice_in_localizer", cfg::show_all_slices_in_localizer = false),
    SET_TRUE(no_compare_options_via_dragndrop),
    WITH_S("protected_view_mandant_list", fillSet(cfg::protected_view_mandant_list, v)),
    CALL("skipdefaultcw_modalities", skipDefaultCwLine),
    NEEDS("live_cursor_max_angle", decimalReal(v, cfg::live_cursor_max_angle)),
    NEEDS("auto_sync_max_angle", decimalReal(v, cfg::auto_sync_max_angle)),
    NEEDS("keep_same_orientation_max_angle", decimalReal(v, cfg::keep_same_orientation_max_angle)),
    TRUTH_K(use_anonymizedialog),
    SET_TRUE(studylist_popup),
    SET_TRUE(seek_series_via_mousewheel_in_resetarea),
    SET_TRUE(seek_series_via_mousewheel_keep_same_orientation),
    WITH_S("tg18_betreiber", cfg::tg18_betreiber = from_utf8(v).trimmed()),
    TRUTH_K(import_only_verified_patients),
    TRUTH_K(cache_bei_inaktiver_session_loeschen),
    TRUTH_K(show_institution_mame_in_sr),
    SET_TRUE(support_klammern),
    SET_TRUE(show_proposed_patients),
    SET("hide_processed_data_warning", cfg::show_processed_data_warning = false),
    SET_TRUE(disable_missing_stiuid_warning),
    SET_TRUE(disable_missing_accnbr_warning),
    SET("nogl", cfg::graphic_engine = 3),
    CALL("network_list:", networkListLine),
    TRUTH_S(autoclose_import_dialog),
    CALL("casedb_server", casedbServerLine),
};

constexpr int kKeywordTotal = int(sizeof kKeywords / sizeof kKeywords[0]);
static_assert(kKeywordTotal == 233, "keyword table");

bool wordCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

} // namespace

int keywordCount() { return kKeywordTotal; }

const char *keywordAt(int i) {
  return i >= 0 && i < kKeywordTotal ? kKeywords[i].keyword : nullptr;
}

bool matchKeywordLine(const char *line, ConfigReading &reading) {
  if (!line)
    return false;
  const size_t len = std::strlen(line);
  for (const Keyword &k : kKeywords) {
    const size_t n = std::strlen(k.keyword);
    if (len < n || std::memcmp(line, k.keyword, n) != 0)
      continue;
    if (k.rule == Whole && len != n)
      continue;
    if (k.rule != Family && len > n && wordCharacter(k.keyword[n - 1]) && wordCharacter(line[n]))
      continue;
    if (k.rule == NeedsValue && len < n + 2)
      continue;
    const Line l{line, line + n, len > n ? line + n + 1 : line + n, reading};
    k.handle(l);
    return true;
  }
  return false;
}
