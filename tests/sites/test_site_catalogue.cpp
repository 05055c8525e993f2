// Network names through the real catalogue: selection, the generic entries,
// the template and site-family forms, the rules, the presets and the handling
// of unknown names. Results are compared as full-state differences: every
// configuration key, rights byte, archive, tenant, receiver, burner and
// blacklist entry that the run changed, and nothing else.
//
// Sample rows use names beginning "sample_" and documentation-range or
// ".invalid" hosts; no test connects to any of them.
#include "config/archiv_list.h"
#include "config/permissions.h"
#include "core/config_record.h"
#include "core/gui/tolvar_core_box.h"
#include "core/loader_globals.h"
#include "core/utilities.h"
#include "sites/site_catalogue.h"
#include "sites/site_table.h"
#include "tests/kit/child_process.h"
#include "tests/kit/modal_answerer.h"
#include "tests/kit/process_state.h"

#include <QAbstractButton>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QStringList>
#include <csignal>
#include <cstdio>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <unistd.h>

namespace {

using State = QMap<QString, QString>;
using Lines = std::vector<std::pair<QString, QString>>;

// ---------------------------------------------------------------- snapshot

QString fmt(const QVariant &v) {
  // The text keeps the value's type visible: the string 1 prints as "1" in quotes, the number as a
  // bare 1, and bytes carry a leading b. A key that changes its kind of value therefore no longer
  // matches an expectation.
  switch (int(v.userType())) {
  case QMetaType::Bool:
    return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  case QMetaType::Float:
    // Seven digits hide the noise of widening a float: 3.1f is 3.0999999046 as a double and prints
    // as 3.1, which is how the expected lists write it.
    return QString::number(double(v.toFloat()), 'g', 7);
  case QMetaType::Double:
    return QString::number(v.toDouble(), 'g', 15);
  case QMetaType::QString:
    return QLatin1Char('"') + v.toString() + QLatin1Char('"');
  case QMetaType::QByteArray:
    return QStringLiteral("b\"") + QString::fromUtf8(v.toByteArray()) + QLatin1Char('"');
  case QMetaType::QStringList: {
    // Sorted because the members of a set come in no fixed order; unsorted, two equal sets could
    // print differently and count as a change.
    QStringList l = v.toStringList();
    l.sort();
    return QLatin1Char('{') + l.join(QLatin1Char(',')) + QLatin1Char('}');
  }
  case QMetaType::QVariantList: {
    // Elements go through fmt again and keep their order, since position matters in a list: a pair
    // of 40 and 80 prints as (40,80).
    QStringList parts;
    for (const QVariant &e : v.toList())
      parts << fmt(e);
    return QLatin1Char('(') + parts.join(QLatin1Char(',')) + QLatin1Char(')');
  }
  default:
    return v.toString();
  }
}

// The field order here is a contract with arch(), which builds the expected text for the same
// twelve fields. A field added or moved in one of them has to be added or moved in the other. The
// last field tells whether the archive is marked as holding all tenants.
QString archLine(const ARCHIV &a) {
  return QStringList{QString::fromUtf8(a.id),
                     a.menu_name,
                     a.dns_name,
                     QString::number(a.protocol),
                     a.backup_dns_name,
                     a.cgidbsrv_path,
                     QString::number(a.port),
                     a.default_mandant,
                     QString::number(a.houseid_local),
                     QString::number(a.houseid_active),
                     a.highspeed_fssrv_proxy.toString(),
                     a.alle_mandanten ? QStringLiteral("all") : QStringLiteral("-")}
      .join(QLatin1Char('|'));
}

// This form serves the receiver list and the internet node alike. The last two numbers are the
// active state and the flags; a site row gives only the flags, so a row ending in 0 is expected as
// "|1|0".
QString receiverLine(const DicomReceiver &r) {
  return QStringList{r.name,
                     r.host,
                     QString::number(r.port),
                     r.ae_title,
                     r.own_ae_title,
                     QString::number(r.active),
                     QString::number(r.flags)}
      .join(QLatin1Char('|'));
}

QString burnerLine(const CdBurner &b) {
  return QStringList{b.name, b.host, b.job_dir}.join(QLatin1Char('|'));
}

// List entries are keyed by their index, so the order in which an entry makes archives, receivers
// and burners is compared too. An archive inserted at the front shows up as a change of each later
// index whose line differs.
State snapshot() {
  State s;
  for (const cfg::KeyInfo &k : cfg::keyTable())
    s.insert(QStringLiteral("key ") + QLatin1String(k.key), fmt(cfg::keyValue(k)));
  for (const auto &r : Permissions::rightTable())
    s.insert(QStringLiteral("right ") + QLatin1String(r.var), QString::number(*r.storage));
  s.insert(QStringLiteral("rechte_system"), QString::number(rechte_system));
  // A null server name prints without quotes and an empty one as "". The catalogue treats the two
  // differently (the entry "default" makes an archive for an empty name but none for a null one),
  // so the snapshot must not merge them.
  s.insert(QStringLiteral("servername"),
           servername.isNull()
               ? QStringLiteral("<null>")
               : QLatin1Char('"') + QString::fromUtf8(servername) + QLatin1Char('"'));
  const auto &archives = archivList.archives;
  for (int i = 0; i < archives.size(); ++i) {
    s.insert(QStringLiteral("archive %1").arg(i), archLine(*archives[i]));
    for (int j = 0; j < archives[i]->mandanten.size(); ++j) {
      const Mandant &m = archives[i]->mandanten[j];
      s.insert(
          QStringLiteral("archive %1 tenant %2").arg(i).arg(j),
          QStringList{m.name, QString::fromUtf8(m.codesText()), QString::number(m.enabled)}.join(
              QLatin1Char('|')));
    }
  }
  // The current archive is recorded by its position instead of its address, because addresses
  // differ between two runs. A pointer that is not in the list would print as -1.
  s.insert(QStringLiteral("current"), archivList.current
                                          ? QString::number(archives.indexOf(archivList.current))
                                          : QStringLiteral("none"));
  for (int i = 0; i < dicom_receiver.size(); ++i)
    s.insert(QStringLiteral("receiver %1").arg(i), receiverLine(dicom_receiver[i]));
  s.insert(QStringLiteral("internet"), receiverLine(dicom_internet));
  for (int i = 0; i < cdBurners.size(); ++i)
    s.insert(QStringLiteral("burner %1").arg(i), burnerLine(cdBurners[i]));
  // The entry's key is part of the item name, so a second label for the same key replaces the
  // value and adds no item.
  for (auto it = mandanten_blacklist.begin(); it != mandanten_blacklist.end(); ++it)
    s.insert(QStringLiteral("blacklist ") + QString::fromUtf8(it.key()),
             QString::fromUtf8(it.value()));
  return s;
}

// Inputs that rules read; the second baseline leaves them alone.
bool isRuleInput(const char *key) {
  // Changing these would steer the run into other branches: a flipped notfall swaps the sides of
  // an "if key notfall", a "~" in ads_server makes "if empty ads_server" fail, and a filled
  // config_server gives unknown names the default settings. The two runs would then not be
  // comparable.
  return qstrcmp(key, "config_server") == 0 || qstrcmp(key, "notfall") == 0 ||
         qstrcmp(key, "ads_server") == 0;
}

// A second baseline in which every key and right differs from its default:
// an assignment of the default value then shows up as a change as well.
void perturb() {
  using cfg::KeyType;
  // If a key defaults to false and an entry stores false, the run from the defaults shows nothing.
  // Here the key starts as true, so the same assignment is a change. A stored value cannot equal
  // both baselines, since they differ, and so one of the two runs reveals it.
  for (const cfg::KeyInfo &k : cfg::keyTable()) {
    if (isRuleInput(k.key))
      continue;
    switch (k.type) {
    case KeyType::Bool:
      *static_cast<bool *>(k.storage) = !*static_cast<bool *>(k.storage);
      break;
    // The offset is large against the numbers the expected lists use, so that an assigned value
    // hardly ever equals the shifted default by chance.
    case KeyType::Int:
      *static_cast<int *>(k.storage) += 1000;
      break;
    // The type holds -128 to 127, so adding 33 stays in range for defaults up to 94.
    case KeyType::SmallInt:
      *static_cast<int8_t *>(k.storage) += 33;
      break;
    // One half is exact in binary and survives the seven digits of fmt: 2.25 becomes 2.75.
    case KeyType::Float:
      *static_cast<float *>(k.storage) += 0.5f;
      break;
    case KeyType::Double:
      *static_cast<double *>(k.storage) += 0.5;
      break;
    case KeyType::String:
      *static_cast<QString *>(k.storage) += QLatin1Char('~');
      break;
    case KeyType::Bytes:
      *static_cast<QByteArray *>(k.storage) += '~';
      break;
    case KeyType::StringSet:
      // One extra member is enough: an entry that stores the whole set again removes it, and one
      // that leaves the key alone keeps it.
      static_cast<QSet<QString> *>(k.storage)->insert(QStringLiteral("~"));
      break;
    case KeyType::List:
      // The storage of a list key is a plain array of listSize elements. An element type other
      // than Bool is written through an int pointer, so a list with a third element type needs its
      // own branch here. Changing each element separately is what lets a test see which positions
      // an entry wrote.
      for (int i = 0; i < k.listSize; ++i) {
        if (k.listElement == KeyType::Bool)
          reinterpret_cast<bool *>(k.storage)[i] = !reinterpret_cast<bool *>(k.storage)[i];
        else
          reinterpret_cast<int *>(k.storage)[i] += 1000;
      }
      break;
    default:
      break;
    }
  }
  // Toggling the lowest bit turns a withheld right into a granted one and back, so that granting
  // and withdrawing both leave a trace.
  for (const auto &r : Permissions::rightTable())
    *r.storage ^= 1;
  // No expected state in these tests uses 99, so an entry that stores the default again is
  // noticed. The server name, archives, receivers and burners are not altered: entries read the
  // server name, and additions to the lists show as new items anyway.
  rechte_system = 99;
}

void resetAll() {
  // The configuration, the archive list and the rights are globals of the process. Without this,
  // whatever one case stored would be part of the next case's starting point.
  kit::resetProcessState();
  resetArchivState();
  resetPermissionState();
}

// The diff shows a list key as a whole, as it looks after the run from the defaults. To find out
// which elements of the list were left alone, a test looks at perturbedAfter, where untouched
// elements still carry their altered values.
struct Outcome {
  State diff;           // changed items with their values after the run from the defaults
  State perturbedAfter; // the whole state after the run from the second baseline
};

// Runs the action from two baselines and reports an item if either run changed it. The setup comes
// before the first snapshot, so what it stores is not reported. In the second run perturb()
// follows the setup, hence a setup may store only rule inputs or globals outside the key and
// rights tables; another key would be altered before the action sees it.
Outcome runBoth(const std::function<void()> &setup, const std::function<void()> &action) {
  resetAll();
  setup();
  const State before = snapshot();
  action();
  const State after = snapshot();

  // The second run starts again from the defaults, not from what the first one left. Otherwise
  // archives and burners of the first run would still be in the lists.
  resetAll();
  setup();
  perturb();
  const State pBefore = snapshot();
  action();
  const State pAfter = snapshot();
  resetAll();

  // The names come from all four snapshots, because an item may exist in just one of them:
  // "archive 0" is absent before a run that makes the first archive, and a removed item is absent
  // afterwards.
  QSet<QString> names;
  for (const State *s : {&before, &after, &pBefore, &pAfter})
    for (auto it = s->begin(); it != s->end(); ++it)
      names.insert(it.key());
  Outcome out;
  for (const QString &n : names) {
    // Stands for an item a snapshot lacks. An item that disappears is thus reported with this text
    // as its value and fails against an expectation that does not list it.
    const QString gone = QStringLiteral("<gone>");
    // The second comparison catches assignments of a default value. The value reported is still
    // that of the first run, so expected lists need no knowledge of the altered baseline.
    if (after.value(n, gone) != before.value(n, gone) ||
        pAfter.value(n, gone) != pBefore.value(n, gone))
      out.diff.insert(n, after.value(n, gone));
  }
  out.perturbedAfter = pAfter;
  return out;
}

State expected(std::initializer_list<Lines> parts) {
  // The parts have to be passed in the order in which the entry applies them, since the merge
  // settles a key named twice by its last value.
  State s;
  for (const Lines &l : parts)
    for (const auto &p : l)
      s.insert(p.first, p.second); // a later writer wins, as in the entry
  return s;
}

// Readable difference for failure messages.
std::string describeDiff(const State &want, const State &got) {
  // Names the differences one per line: items nobody expected, items with another value, and items
  // that are missing. Equal states give an empty text. It only feeds the failure message; the
  // verdict comes from comparing the states.
  QString out;
  for (auto it = got.begin(); it != got.end(); ++it)
    if (!want.contains(it.key()))
      out += QStringLiteral("  unexpected %1 = %2\n").arg(it.key(), it.value());
    else if (want.value(it.key()) != it.value())
      out += QStringLiteral("  %1 = %2, expected %3\n")
                 .arg(it.key(), it.value(), want.value(it.key()));
  // Differing values were already printed by the first loop, so this one looks just for items that
  // got lacks.
  for (auto it = want.begin(); it != want.end(); ++it)
    if (!got.contains(it.key()))
      out += QStringLiteral("  missing %1 = %2\n").arg(it.key(), it.value());
  return out.toStdString();
}

// Expected line of an archive the catalogue made with ArchivList::add.
QString arch(const QString &name, const QString &host, int protocol,
             const QString &backup = QString(), const QString &defaultTenant = QString(),
             int house = -1, const QString &proxy = QString(),
             const QString &cgi = QStringLiteral("/cgi-bin/cgidbsrv"),
             const QString &id = QString()) {
  const int port = protocol == 1 ? 443 : protocol == 0 ? 80 : 0;
  return QStringList{id.isNull() ? name : id,   name,          host,
                     QString::number(protocol), backup,        cgi,
                     QString::number(port),     defaultTenant, QString::number(house),
                     QString::number(house),    proxy,         QStringLiteral("-")}
      .join(QLatin1Char('|'));
}

const QString kTrue = QStringLiteral("true");
const QString kFalse = QStringLiteral("false");
// Adds the quotes that fmt puts around string keys. Byte keys need the b form, which the lists
// spell out.
QString q(const char *text) {
  return QLatin1Char('"') + QString::fromUtf8(text) + QLatin1Char('"');
}
// The prefix must match the one snapshot() uses, or the expected item is reported as missing and
// the real one as unexpected.
QString key(const char *k) { return QStringLiteral("key ") + QLatin1String(k); }
QString right(const char *r) { return QStringLiteral("right ") + QLatin1String(r); }

// Expected from a run of a whole entry even when the entry itself does nothing, as "unknown" and
// "search" show. Groups and presets applied directly do not clear the code, except preset C, which
// lists it itself.
const Lines kNetworkCodeReset = {{key("network_code"), QStringLiteral("b\"\"")}};
// The seven settings of the group "standard". Entries that apply the group reuse this list, so a
// change to the group has to be made here once and then reaches their expectations too.
const Lines kStandard = {{key("db_type"), "1"},
                         {key("db_comment_field"), kTrue},
                         {right("tolvar_datacare_menu"), "1"},
                         {key("tolvar_live"), kTrue},
                         {key("syslog"), kTrue},
                         {key("st_pat_age"), kTrue},
                         {key("befunde_auf_server_aufbereiten"), kTrue}};
// Together with kStandard these make up the group "default_settings", which unknown names receive
// when a configuration server is set.
const Lines kDefaultExtra = {{key("use_hanging"), kTrue},
                             {key("serien_sortieren_nach_series_instance_number"), kTrue}};
// The direction list reads (false,false,false) although the preset writes just its second element:
// the default is (false,true,false), and clearing the middle one gives this result.
const Lines kPresetA = {{key("hotregion_scrollbar_relativ"), kTrue},
                        {key("escape_fuer_malmodus"), kTrue},
                        {key("VERALTETE_KOS_LOESCHEN"), kFalse},
                        {key("invert_mpr_direction"), "(false,false,false)"},
                        {key("send_crashlog"), kTrue},
                        {key("use_logfile"), kTrue},
                        {key("aktive_serie_kurz_invertieren"), kFalse},
                        {key("waitCursor"), kFalse},
                        {key("use_ris_interface"), kTrue},
                        {key("RIS_LISTENER"), q("RUV_TESK_LISTENER")},
                        {right("tolvar_datacare_menu"), "1"},
                        {key("tolvar_live"), kTrue},
                        {key("db_comment_field"), kTrue},
                        {key("dicom_sent_to_archiv_needed"), kTrue},
                        {key("dicom_sent_to_archiv_direct"), kTrue},
                        {key("cdwriter_finish_message"), kFalse},
                        {key("patient_ist_nicht_im_pacs_meldung"), kFalse},
                        {key("use_hanging"), kTrue},
                        {key("show_MR_labels"), kTrue},
                        {key("befunde_auf_server_aufbereiten"), kFalse},
                        {key("halcyra_toolbar_with_two_rows"), kTrue},
                        {key("show_modality_filter"), kTrue},
                        {key("show_context_help"), "2"},
                        {key("befundrelevant_on_start_drawing"), kTrue}};
// Also part of the expectations for the entries "messe", "demo" and "fusion", so a change to
// preset B shows up in those cases as well.
const Lines kPresetB = {{key("syslog"), kTrue},
                        {key("tolvar_live"), kTrue},
                        {right("tolvar_datacare_menu"), "1"},
                        {key("multi_patient_cd"), kTrue},
                        {key("st_pat_age"), kTrue},
                        {key("show_worklist"), kTrue},
                        {key("use_ris_interface"), kTrue},
                        {key("RIS_LISTENER"), q("RUV_TESK_LISTENER")},
                        {key("send_to_internet"), kTrue},
                        {key("send_to_internet_via_token"), kTrue},
                        {key("db_type"), "1"},
                        {key("show_context_help"), "2"},
                        {key("patient_ist_nicht_im_pacs_meldung"), kFalse},
                        {key("erkenne_bzip2_bilder"), kTrue},
                        {key("show_multitab_pdf_befund"), kTrue},
                        {key("db_comment_field"), kTrue},
                        {key("create_usb_cache"), kTrue},
                        {key("send_crashlog"), kFalse},
                        {key("use_logfile"), kTrue},
                        {key("use_hanging"), kTrue},
                        {key("use_mammo"), kTrue},
                        {key("visualinspection"), kTrue},
                        {key("visualinspection_reminder"), kTrue},
                        {right("visualinspection_edit"), "1"},
                        {key("casenr_available"), kTrue}};
// Unlike the other presets, this one clears the network code and names both rights servers. An
// entry that wants its own code or servers must therefore set them after the preset, as the sample
// row "sample_order_c" does with its servers.
const Lines kPresetC = {{key("network_code"), "b\"\""},
                        {key("db_type"), "1"},
                        {key("db_comment_field"), kTrue},
                        {right("tolvar_datacare_menu"), "1"},
                        {key("tolvar_live"), kTrue},
                        {key("syslog"), kTrue},
                        {key("st_pat_age"), kTrue},
                        {key("befunde_auf_server_aufbereiten"), kTrue},
                        {key("use_hanging"), kTrue},
                        {key("cache_beim_beenden_loeschen"), kTrue},
                        {key("serien_sortieren_nach_series_instance_number"), kTrue},
                        {key("use_ris_interface"), kTrue},
                        {key("RIS_LISTENER"), q("RUV_TESK_LISTENER")},
                        {key("fester_cd_laufwerksbuchstabe"), "73"},
                        {key("show_medicad"), kTrue},
                        {key("show_MR_labels"), kTrue},
                        {key("thin_thickslice_delimiter"), "3.1"},
                        {key("glwidgets_rueckwaerts_sortieren"), kTrue},
                        {key("ads_server"), q("198.51.100.200")},
                        {key("backup_ads_server"), q("198.51.100.201")},
                        {"rechte_system", "3"},
                        {key("taskbar_always_visible"), kTrue},
                        {key("ostrelund_filter"), kTrue},
                        {key("filter_without_serien_filter"), kFalse},
                        {key("mediawidget_enabled"), kFalse},
                        {key("centerwindow_key_f1"), "(40,80)"},
                        {key("centerwindow_key_f2"), "(40,250)"},
                        {key("centerwindow_key_f3"), "(50,500)"},
                        {key("centerwindow_key_f4"), "(700,2800)"},
                        {key("centerwindow_key_f5"), "(50,350)"},
                        {key("centerwindow_key_f6"), "(-500,1750)"},
                        {key("centerwindow_key_f7"), "(100,200)"},
                        {key("centerwindow_key_f8"), "(50,750)"},
                        {key("centerwindow_key_f9"), "(500,2500)"},
                        {key("centerwindow_key_f10"), "(0,0)"},
                        {key("centerwindow_key_f11"), "(0,0)"},
                        {key("import_on_media_changed"), kFalse},
                        {key("compare_mode_vertical"), kFalse}};
// Preset D is expected as three parts: this head, then the complete list of preset A, then the
// tail below. A change to preset A thus changes what is expected of D too.
const Lines kPresetDHead = {{key("db_type"), "1"},
                            {key("db_comment_field"), kTrue},
                            {right("tolvar_datacare_menu"), "1"},
                            {key("tolvar_live"), kTrue},
                            {key("syslog"), kTrue},
                            {key("st_pat_age"), kTrue}};
// Follows preset A in the merge, so these values would win over A's for a key that both name.
const Lines kPresetDTail = {{key("thin_thickslice_delimiter"), "2.55"},
                            {"rechte_system", "2"},
                            {key("RIS_LISTENER"), q("RUV_TESK_LISTENER")}};

// ---------------------------------------------------------------- sample rows

const char kSampleRows[] = R"(
prefix sample_family
  if name sample_family
    archive "Archiv" "192.0.2.60" file
    backup "192.0.2.61"
  elif name sample_family_b
    archive "Archiv" "198.51.100.60" file
  elif name sample_family_c
    archive "Archiv" "203.0.113.60" file
  end
  group standard
  set serien_sortieren_nach_series_instance_number true
  set rechte_system 3
end

# Behind the prefix entry above: never reached.
entry sample_family_hidden
  set lupengroesse 901
end

entry sample_dup
  set lupengroesse 902
end
entry sample_dup
  set lupengroesse 903
end

# Behind the built-in entry of the same name: never reached.
entry localhost
  set lupengroesse 904
end

entry sample_site sample_site2
  set netzwerk_title "pacs.sample.invalid"
  set network_code "004711"
  if empty ads_server
    set ads_server "192.0.2.20"
  end
  set backup_ads_server "192.0.2.21"
  archive "Archiv Nord" "192.0.2.20" file
  tenant "Alle Mandanten" ""
  tenant "Radiologie" "RAD"
  tenant "Zwei Codes" "AB\\CD"
  default_tenant "Radiologie"
  backup "192.0.2.21"
  house 2
  if name sample_site2
    proxy "198.51.100.5"
  end
  if not key notfall
    archive "Cache Nord" "192.0.2.22" file
    backup "192.0.2.20"
  end
  archive "Internet Archiv" "web.sample.invalid" https
  cgi_path "/pacs"
  cd_archive
  receiver "PACS" $servername 14440 "ANY-SCP" "TOLVAR" 1
  internet_node "Internet" "203.0.113.50" 3500 "ANY-SCP" "TOLVAR" 0
  receiver "Internet" "203.0.113.50" 3500 "ANY-SCP" "TOLVAR" 0
  burner "Brenner" "192.0.2.20" "/raid/cdbrennjobs"
  blacklist "TMPIMG" "Tolvar Import"
  blacklist "SAMPLE" "Alt"
  blacklist "SAMPLE" "Sample Label"
  group standard
  set rechte_system 5
  set logserver "192.0.2.20"
  set fester_cd_laufwerksbuchstabe "K"
  set live_cursor_maximalabstand 31.623
  set lupenzoom 2.25
  set centerwindow_key_f3 1 2
  set invert_mpr_direction[2] true
  if name sample_site
    set daemon_child_application_binary "sample.exe"
  else
    set international 2
  end
end

entry sample_reset
  set show_worklist true
  archive "Archiv" "192.0.2.30" file
  group standard
  all_rights false
  refresh_current
  set rechte_system 3
end

entry sample_order_d
  set befunde_auf_server_aufbereiten true
  set thin_thickslice_delimiter 2.6
  set rechte_system 7
  preset D
  set rechte_system 5
  set logserver "192.0.2.70"
end

entry sample_order_c
  set network_code "012345"
  preset C
  set ads_server "192.0.2.71"
  set backup_ads_server "192.0.2.72"
end

entry sample_order_a
  preset A
  group standard
end

# Field steps bound to the archive that the rule made.
entry sample_bound
  archive "Archiv A" "192.0.2.90" file
  if key notfall
    archive "Archiv B" "192.0.2.91" file
    backup "192.0.2.92"
  else
    archive "Archiv C" "192.0.2.93" file
  end
  tenant "Radiologie" "RAD"
  if name sample_bound
    house 3
  end
end

entry sample_tenant_case
  archive "Archiv" "192.0.2.80" file
  tenant "alle MANDANTEN" ""
  tenant "Radiologie" "RAD"
  all_rights true
end
)";

// The sample rows are appended to a copy of the built-in catalogue. The built-in entries therefore
// come first and win for an equal name, which is why the sample row for localhost with its 904 is
// never used.
const sites::Catalogue &withSamples() {
  // Built on the first call and shared by the later ones in the process; the catalogue is const,
  // so tests cannot influence one another through it.
  static const sites::Catalogue c = [] {
    sites::Catalogue c = sites::builtinCatalogue();
    QString error;
    // A non-fatal failure, because the fatal assertions of the test library need a function that
    // returns void and this lambda returns the catalogue. The error is reported in whichever test
    // happens to call first.
    if (!sites::parseSiteTable(kSampleRows, c, &error))
      ADD_FAILURE() << "sample rows: " << qPrintable(error);
    return c;
  }();
  return c;
}

// The catalogue is chosen by the argument but the name is read from the global netz_name, so the
// name has to be stored first. Rule inputs such as the server name must also be in place before
// the call.
void runName(const QString &name) {
  netz_name = name;
  sites::applyCatalogue(withSamples());
}

// Resets before and after each test: before, so that a test does not depend on its predecessor,
// and after, so that tests outside this fixture do not inherit archives or rights.
class SiteCatalogue : public testing::Test {
protected:
  void SetUp() override { resetAll(); }
  void TearDown() override { resetAll(); }
};

// ---------------------------------------------------------------- selection

TEST_F(SiteCatalogue, NamesSelectTheFirstEntryThatMatchesWholeAndCaseSensitive) {
  // The last column separates two cases that otherwise look alike. An unknown name gets the
  // default settings, which turn the series sort on (1), while the entries "unknown" and "search"
  // match and leave it at 0.
  struct Case {
    const char *name;
    const char *result; // first archive | rechte_system | lupengroesse | work_offline | series sort
  };
  // With a configuration server set, unknown names get the default settings
  // and return, so the selection shows without ending the process.
  const Case cases[] = {
      {"localhost", "Archiv@127.0.0.1|0|150|0|0"},
      {"Localhost", "-|0|150|0|1"},
      {"LOCALHOST", "-|0|150|0|1"},
      {"localhost ", "-|0|150|0|1"},
      {" localhost", "-|0|150|0|1"},
      {"usb", "-|0|150|2|0"},
      {"USB", "-|0|150|0|1"},
      {"unknown", "-|0|150|0|0"},
      {"search", "-|0|150|0|0"},
      {"sample_family", "Archiv@192.0.2.60|3|150|0|1"},
      {"sample_family_b", "Archiv@198.51.100.60|3|150|0|1"},
      {"sample_family_c", "Archiv@203.0.113.60|3|150|0|1"},
      {"sample_family_zz", "-|3|150|0|1"},
      {"sample_family_hidden", "-|3|150|0|1"},
      {"sample_famil", "-|0|150|0|1"},
      {"Sample_family", "-|0|150|0|1"},
      {"sample_dup", "-|0|902|0|0"},
      {"sample_site3", "-|0|150|0|1"},
  };
  // Some rows traced: "sample_dup" has two entries and ends with 902, the value of the first.
  // "sample_family_hidden" keeps the default 150 instead of 901, because the prefix entry before
  // it takes the name. "sample_family_zz" gets the family's rights level 3 but no archive, since
  // none of the inner name conditions holds. "sample_famil" is shorter than the prefix and counts
  // as unknown.
  for (const Case &c : cases) {
    resetAll();
    // Has to follow the reset, which would clear it. Without a configuration server the first
    // unknown name in the list would end the test process.
    cfg::config_server = QStringLiteral("192.0.2.5");
    runName(QString::fromUtf8(c.name));
    // The list is checked for being empty before its first element is read; entries without an
    // archive show a dash in this column.
    const QString first = archivList.archives.isEmpty()
                              ? QStringLiteral("-")
                              : archivList.archives[0]->menu_name + QLatin1Char('@') +
                                    archivList.archives[0]->dns_name;
    const QString got = QStringLiteral("%1|%2|%3|%4|%5")
                            .arg(first)
                            .arg(rechte_system)
                            .arg(cfg::lupengroesse)
                            .arg(cfg::work_offline)
                            .arg(int(cfg::serien_sortieren_nach_series_instance_number));
    EXPECT_EQ(got.toStdString(), c.result) << "name '" << c.name << "'";
  }
}

// What a tag may name: exactly the names that select an entry, appended
// rows and prefix entries too; every other name ends the start.
TEST_F(SiteCatalogue, KnowsExactlyTheNamesThatSelectAnEntry) {
  // Being known means that an entry is selected, not that the start succeeds: "templatenew" is
  // known through its prefix, yet applying it ends the process, as the test of the template names
  // shows.
  const struct {
    const char *name;
    bool known;
  } cases[] = {
      {"localhost", true},      {"search", true},      {"unknown", true},
      {"template_https", true}, {"templatenew", true}, {"sample_family_zz", true},
      {"sample_site3", false},  {"Localhost", false},  {"lokalhost", false},
      {"localhost ", false},    {"", false},           {"sample_famil", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(sites::knowsNetwork(withSamples(), QString::fromUtf8(c.name)), c.known)
        << "'" << c.name << "'";
  // The compiled-in catalogue alone has no sample rows.
  EXPECT_TRUE(siteCatalogueKnows(QStringLiteral("localhost")));
  // Shows that parsing the sample rows went into a copy: the compiled-in catalogue still does not
  // know them.
  EXPECT_FALSE(siteCatalogueKnows(QStringLiteral("sample_family")));
}

// ---------------------------------------------------------------- generic entries

TEST_F(SiteCatalogue, GenericEntriesChangeExactlyTheirState) {
  // What setup stores is in place before the first snapshot, so want does not mention it. It lists
  // what the entry itself changes.
  struct Case {
    const char *name;
    std::function<void()> setup;
    State want;
  };
  const auto none = [] {};
  // Builds the item for tenant t of archive a. The line reads name, codes, enabled; "Alle
  // Mandanten||1" is an enabled tenant with an empty code.
  const auto tenant = [](int a, int t, const char *line) {
    return std::make_pair(QStringLiteral("archive %1 tenant %2").arg(a).arg(t),
                          QString::fromUtf8(line));
  };
  // Holds just what "messe" sets besides the standard group and preset B, which the case adds
  // after it. The two burners share a host but have different job directories.
  const Lines kMesse = {{key("ads_server"), q("192.0.2.10")},
                        {"archive 0", arch("Archiv I", "192.0.2.10", -1, "192.0.2.11")},
                        tenant(0, 0, "Alle Mandanten||1"),
                        tenant(0, 1, "CD Importe|TMPIMG|1"),
                        {"archive 1", arch("Archiv II", "192.0.2.11", -1, "192.0.2.10")},
                        tenant(1, 0, "Alle Mandanten||1"),
                        tenant(1, 1, "CD Importe|TMPIMG|1"),
                        {"burner 0", "Brenner Archiv Halcyra|192.0.2.10|/raid/cdbrennjobs"},
                        {"burner 1", "Brenner Archiv Halcyra II|192.0.2.10|/raid/cdbrennjobs2"},
                        {"rechte_system", "2"},
                        {key("show_worklist"), kTrue},
                        {key("tolvar_live"), kTrue},
                        {key("use_ris_interface"), kTrue},
                        {key("RIS_LISTENER"), q("RUV_TESK_LISTENER")},
                        {key("beliebige_texturgroessen"), kTrue},
                        {key("crlocalizer"), "0"},
                        {key("lupengroesse"), "200"},
                        {key("send_to_internet"), kTrue}};
  // The first case for "template" expects a changed server name, because the override is copied
  // into it when no server name is given. The cases for "default" with a null and with an empty
  // server name differ by exactly one item, the archive.
  const Case cases[] = {
      {"localhost", none,
       expected({kNetworkCodeReset,
                 kStandard,
                 {{key("use_hanging"), kTrue},
                  {key("use_mammo"), kTrue},
                  {"archive 0", arch("Archiv", "127.0.0.1", -1)},
                  {key("remote_status_always_allowed"), kTrue}}})},
      {"unknown", none, expected({kNetworkCodeReset})},
      {"search", none, expected({kNetworkCodeReset})},
      {"dicomdironly", none,
       expected({kNetworkCodeReset,
                 {{key("db_type"), "1"},
                  {key("db_comment_field"), kTrue},
                  {right("tolvar_datacare_menu"), "1"},
                  {key("syslog"), kTrue},
                  {key("st_pat_age"), kTrue},
                  {key("befunde_auf_server_aufbereiten"), kTrue},
                  {key("work_offline"), "2"},
                  {key("localimport"), kFalse},
                  {key("tolvar_live"), kFalse},
                  {key("show_drivelist"), kFalse},
                  {key("import_on_media_changed"), kFalse},
                  {key("show_structured_reports_in_workspace"), kTrue},
                  {key("cdburn"), kFalse}}})},
      {"usb", none,
       expected({kNetworkCodeReset,
                 {{key("db_type"), "1"},
                  {key("db_comment_field"), kTrue},
                  {right("tolvar_datacare_menu"), "1"},
                  {key("syslog"), kTrue},
                  {key("st_pat_age"), kTrue},
                  {key("befunde_auf_server_aufbereiten"), kTrue},
                  {key("work_offline"), "2"},
                  {key("tolvar_live"), kFalse},
                  {key("use_hanging"), kTrue},
                  {key("use_mammo"), kTrue},
                  {key("show_medicad"), kTrue},
                  {key("use_study_scripthandler"), kTrue},
                  {key("show_context_help"), "2"},
                  {key("sort_by_slice_location"), kTrue}}})},
      {"default", [] { servername = QByteArrayLiteral("192.0.2.99"); },
       expected({kNetworkCodeReset,
                 {{"archive 0", arch("Archiv", "192.0.2.99", -1)}},
                 kStandard,
                 kDefaultExtra})},
      {"default", [] { servername = QByteArray(); },
       expected({kNetworkCodeReset, kStandard, kDefaultExtra})},
      // A server name that is set but empty still counts as set.
      {"default", [] { servername = QByteArray(""); },
       expected(
           {kNetworkCodeReset, {{"archive 0", arch("Archiv", "", -1)}}, kStandard, kDefaultExtra})},
      {"messe", none,
       expected({kNetworkCodeReset,
                 kMesse,
                 kStandard,
                 kPresetB,
                 {{key("show_archiv_shutdown"), kTrue}}})},
      {"demo", none,
       expected({kNetworkCodeReset,
                 {{key("ads_server"), q("198.51.100.20")},
                  {"archive 0", arch("Archiv Demo1", "198.51.100.20", -1, "198.51.100.21")},
                  {"archive 1", arch("Archiv Demo2", "198.51.100.21", -1, "198.51.100.20")}},
                 kPresetB})},
      {"fusion", none,
       expected({kNetworkCodeReset,
                 {{key("ads_server"), q("203.0.113.30")},
                  {"archive 0", arch("Fusion Archiv", "203.0.113.30", -1)},
                  tenant(0, 0, "Alle Mandanten||1"),
                  tenant(0, 1, "Halcyra|HALCYR|1"),
                  tenant(0, 2, "CD Importe|TMPIMG|1"),
                  {"archive 1", arch("HTTPS Demo Archiv", "203.0.113.30", 1)},
                  {"burner 0", "Demo Brenner I|203.0.113.30|/raid/cdbrennjobs"},
                  {"burner 1", "Demo Brenner II|203.0.113.30|/raid/cdbrennjobs"}},
                 kPresetB})},
      {"mpitest", none,
       expected(
           {kNetworkCodeReset,
            {{"archive 0", arch("Archiv MPI-Test", "192.0.2.40", -1, QString(), QString(), 4)}},
            kStandard})},
      {"template", [] { server_override = QByteArrayLiteral("192.0.2.7"); },
       expected({kNetworkCodeReset,
                 {{"servername", q("192.0.2.7")}, {"archive 0", arch("Archiv", "192.0.2.7", -1)}},
                 kStandard,
                 kDefaultExtra})},
      // A server name wins over the override.
      {"template",
       [] {
         // With both set, the server name stays as it is, so it is no change and is missing from
         // the expected state; the archive gets 192.0.2.8.
         servername = QByteArrayLiteral("192.0.2.8");
         server_override = QByteArrayLiteral("192.0.2.7");
       },
       expected({kNetworkCodeReset,
                 {{"archive 0", arch("Archiv", "192.0.2.8", -1)}},
                 kStandard,
                 kDefaultExtra})},
      {"template_https", [] { servername = QByteArrayLiteral("203.0.113.9"); },
       expected({kNetworkCodeReset,
                 {{"archive 0", arch("Internet Archiv", "203.0.113.9", 1)}},
                 kStandard,
                 {{key("load_compressed_dicomdirs"), kTrue},
                  {key("serien_sortieren_nach_series_instance_number"), kTrue},
                  {"rechte_system", "7"},
                  {key("use_hanging"), kTrue}}})},
      // Unknown, with a configuration server: the nine default settings only.
      {"sample_nowhere", [] { cfg::config_server = QStringLiteral("192.0.2.5"); },
       expected({kNetworkCodeReset, kStandard, kDefaultExtra})},
  };
  for (const Case &c : cases) {
    const QString name = QString::fromUtf8(c.name);
    // The lambda may capture by reference because runBoth calls it, twice, before it returns.
    const Outcome out = runBoth(c.setup, [&] { runName(name); });
    EXPECT_EQ(out.diff, c.want) << "network " << c.name << ":\n" << describeDiff(c.want, out.diff);
  }
}

TEST_F(SiteCatalogue, FusionKeepsBothBurnersButOffersOneForTheCurrentArchive) {
  runName(QStringLiteral("fusion"));
  ASSERT_EQ(cdBurners.size(), 2);
  ASSERT_FALSE(archivList.archives.isEmpty());
  // The selection is read only after an archive has been made current, because it belongs to that
  // archive. The assertions before this line guard the access to the first archive.
  ASSERT_TRUE(archivList.setCurrent(archivList.archives[0])); // a numeric host: no lookup
  ASSERT_EQ(currentCdBurners.size(), 1);
  EXPECT_EQ(currentCdBurners[0].name, QStringLiteral("Demo Brenner I"));
}

// ---------------------------------------------------------------- sample rows

TEST_F(SiteCatalogue, EveryStepKindOfASiteRowLandsWhereItBelongs) {
  const auto tenant = [](int a, int t, const char *line) {
    return std::make_pair(QStringLiteral("archive %1 tenant %2").arg(a).arg(t),
                          QString::fromUtf8(line));
  };
  // What both names of the entry have in common. Traced from the row: "SAMPLE" is listed twice and
  // the later label stays, the drive letter "K" is stored as its character code 75, and index 2 of
  // the direction list is its third element, so the default (false,true,false) becomes
  // (false,true,true). The doubled backslash in the tenant row is an escape and stands for one.
  const Lines common = {{key("netzwerk_title"), q("pacs.sample.invalid")},
                        {key("network_code"), "b\"004711\""},
                        {key("backup_ads_server"), q("192.0.2.21")},
                        tenant(0, 0, "Alle Mandanten||1"),
                        tenant(0, 1, "Radiologie|RAD|1"),
                        tenant(0, 2, "Zwei Codes|AB\\CD|1"),
                        {"internet", "Internet|203.0.113.50|3500|ANY-SCP|TOLVAR|1|0"},
                        {"receiver 1", "Internet|203.0.113.50|3500|ANY-SCP|TOLVAR|1|0"},
                        {"burner 0", "Brenner|192.0.2.20|/raid/cdbrennjobs"},
                        {"blacklist TMPIMG", "Tolvar Import"},
                        {"blacklist SAMPLE", "Sample Label"},
                        {"rechte_system", "5"},
                        {key("logserver"), q("192.0.2.20")},
                        {key("fester_cd_laufwerksbuchstabe"), "75"},
                        {key("live_cursor_maximalabstand"), "31.623"},
                        {key("lupenzoom"), "2.25"},
                        {key("centerwindow_key_f3"), "(1,2)"},
                        {key("invert_mpr_direction"), "(false,true,true)"}};
  // The archive for external media has an id that differs from its menu name and has no host, so
  // the id is passed explicitly here.
  const QString cd = arch("Externe CD", "", -1, QString(), QString(), -1, QString(),
                          QStringLiteral("/cgi-bin/cgidbsrv"), QStringLiteral("@DICOMDIR"));
  // The path step follows this archive in the row and changes it alone; the other archives keep
  // the default path. Protocol 1 gives port 443.
  const QString web = arch("Internet Archiv", "web.sample.invalid", 1, QString(), QString(), -1,
                           QString(), QStringLiteral("/pacs"));

  // First name, emergency mode off, no rights server yet, a server name set.
  Outcome first = runBoth([] { servername = QByteArrayLiteral("192.0.2.99"); },
                          [] { runName(QStringLiteral("sample_site")); });
  // The row makes the cache archive between the first and the internet archive unless emergency
  // mode is on, which gives four archives here. The rights server was empty, so the row's own
  // address is stored, and the receiver's host is the server name from the setup.
  State want = expected(
      {common,
       kStandard,
       {{key("ads_server"), q("192.0.2.20")},
        {"archive 0", arch("Archiv Nord", "192.0.2.20", -1, "192.0.2.21", "Radiologie", 2)},
        {"archive 1", arch("Cache Nord", "192.0.2.22", -1, "192.0.2.20")},
        {"archive 2", web},
        {"archive 3", cd},
        {"receiver 0", "PACS|192.0.2.99|14440|ANY-SCP|TOLVAR|1|1"},
        {key("daemon_child_application_binary"), q("sample.exe")}}});
  EXPECT_EQ(first.diff, want) << describeDiff(want, first.diff);

  // Second name, emergency mode on, a rights server given, no server name:
  // no cache archive, the rights server kept, the proxy set, an empty host.
  Outcome second = runBoth(
      [] {
        // Both are rule inputs, which perturb() leaves alone, so the second run takes the same
        // branches as the first.
        cfg::notfall = true;
        cfg::ads_server = QStringLiteral("198.51.100.77");
      },
      [] { runName(QStringLiteral("sample_site2")); });
  // Without the cache archive the later ones move up: the internet archive is at index 1 and the
  // external one at 2. The rights server keeps the value from the setup and is therefore no
  // change. The receiver's host is empty because no server name is set.
  want = expected({common,
                   kStandard,
                   {{"archive 0", arch("Archiv Nord", "192.0.2.20", -1, "192.0.2.21", "Radiologie",
                                       2, QStringLiteral("198.51.100.5"))},
                    {"archive 1", web},
                    {"archive 2", cd},
                    {"receiver 0", "PACS||14440|ANY-SCP|TOLVAR|1|1"},
                    {key("international"), "2"}}});
  EXPECT_EQ(second.diff, want) << describeDiff(want, second.diff);
}

TEST_F(SiteCatalogue, RightsResetWithdrawsRightsAndMakesTheArchiveCurrent) {
  // The reference is taken from setAllPermissions(false) itself instead of a fixed list, so a
  // right added to the table later is covered without touching this test.
  resetAll();
  setAllPermissions(false);
  State reference;
  for (const auto &r : Permissions::rightTable())
    reference.insert(QLatin1String(r.var), QString::number(*r.storage));
  resetAll();

  // The spy has to exist before the run, since it records only signals sent after its
  // construction.
  QSignalSpy changed(&archivList, &ArchivList::currentChanged);
  runName(QStringLiteral("sample_reset"));
  State rights;
  for (const auto &r : Permissions::rightTable())
    rights.insert(QLatin1String(r.var), QString::number(*r.storage));
  EXPECT_EQ(rights, reference) << describeDiff(reference, rights);
  EXPECT_EQ(Permissions::tolvar_datacare_menu, 0); // granted by the group, then withdrawn
  EXPECT_EQ(Permissions::db_kein_abfragelimit, 1); // not covered by the reset
  ASSERT_EQ(archivList.archives.size(), 1);
  EXPECT_EQ(archivList.current, archivList.archives[0]);
  // Making the archive current also sets the server name, which was not given here, to the
  // archive's host.
  EXPECT_EQ(servername, QByteArrayLiteral("192.0.2.30"));
  // The exact number of signals is left open; what counts is that the last one carries the new
  // archive. The assertion also guards the access to that last entry.
  ASSERT_GE(changed.count(), 1);
  EXPECT_EQ(changed.last().at(0).value<ARCHIV *>(), archivList.archives[0]);
  // The row sets this level after the reset of the rights, so the value shows that the steps after
  // the reset still ran.
  EXPECT_EQ(rechte_system, 3);
  EXPECT_TRUE(cfg::show_worklist);
}

// The all-tenants label counts in any letter case.
TEST_F(SiteCatalogue, AllTenantsLabelIgnoresLetterCase) {
  // The row writes the label as "alle MANDANTEN" and then turns all rights on. The archive must be
  // marked as holding all tenants, and the code of its ordinary tenant must be enabled as well.
  runName(QStringLiteral("sample_tenant_case"));
  ASSERT_EQ(archivList.archives.size(), 1);
  const ARCHIV &a = *archivList.archives[0];
  EXPECT_TRUE(a.alle_mandanten);
  EXPECT_TRUE(a.enabled_codes.contains(QByteArrayLiteral("RAD")));
}

// Field steps go with the archive their rule made, in both branches.
TEST_F(SiteCatalogue, FieldStepsStayWithTheArchiveTheRuleMade) {
  // In the row, the tenant and house steps stand after the condition that makes the second
  // archive. They have to reach "Archiv B" in emergency mode and "Archiv C" otherwise, and must
  // not fall back to "Archiv A", which was made before the condition.
  for (bool emergency : {true, false}) {
    SCOPED_TRACE(emergency);
    resetAll();
    cfg::notfall = emergency;
    runName(QStringLiteral("sample_bound"));
    ASSERT_EQ(archivList.archives.size(), 2);
    const ARCHIV &a = *archivList.archives[0];
    const ARCHIV &b = *archivList.archives[1];
    EXPECT_EQ(a.menu_name, QStringLiteral("Archiv A"));
    // The first archive must stay untouched: no tenant, no backup host and the house number still
    // at -1.
    EXPECT_TRUE(a.mandanten.isEmpty());
    EXPECT_TRUE(a.backup_dns_name.isEmpty());
    EXPECT_EQ(a.houseid_local, -1);
    EXPECT_EQ(b.menu_name, emergency ? QStringLiteral("Archiv B") : QStringLiteral("Archiv C"));
    // Only the emergency branch has a backup step, so "Archiv C" must have none.
    EXPECT_EQ(b.backup_dns_name, emergency ? QStringLiteral("192.0.2.92") : QString());
    ASSERT_EQ(b.mandanten.size(), 1);
    EXPECT_EQ(b.mandanten[0].name, QStringLiteral("Radiologie"));
    EXPECT_EQ(b.houseid_local, 3);
  }
}

// Rules on the local machine: login name, groups and subnets. The table text
// is made from what this machine reports, in another letter case. The
// result reads "rechte_system|db_kein_abfragelimit|lupengroesse|autologoff".
QString quotedRowText(const QString &s) {
  QString e = s;
  e.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
      .replace(QLatin1Char('"'), QLatin1String("\\\""));
  return QLatin1Char('"') + e + QLatin1Char('"');
}

std::string machineRules(const QString &loginPrefix, const QString &group, const QString &net,
                         const QString &mask) {
  // Works on its own copy of the catalogue, so repeated calls with other values can reuse the same
  // entry name.
  sites::Catalogue c = sites::builtinCatalogue();
  // Each condition stores different numbers in its two branches, so the result tells which one
  // ran: "2|1|211|1" if all three hold and "3|0|212|2" if none does. The four texts are inserted
  // by one call, which fills the markers in a single pass; a percent sign in a group name is
  // therefore not taken for a marker.
  const QString text = QStringLiteral("entry sample_rules\n"
                                      "  if login_prefix %1\n    set rechte_system 2\n"
                                      "  else\n    set rechte_system 3\n"
                                      "    right db_kein_abfragelimit false\n  end\n"
                                      "  if in_group %2\n    set lupengroesse 211\n"
                                      "  else\n    set lupengroesse 212\n  end\n"
                                      "  if subnet %3 %4\n    set autologoff 1\n"
                                      "  else\n    set autologoff 2\n  end\n"
                                      "end\n")
                           .arg(quotedRowText(loginPrefix), quotedRowText(group),
                                quotedRowText(net), quotedRowText(mask));
  QString error;
  EXPECT_TRUE(sites::parseSiteTable(text.toUtf8(), c, &error)) << qPrintable(error);
  // Several calls follow one another in a test, and the autologoff or rights of an earlier call
  // would otherwise show in the next result. The name is stored after the reset so that it
  // survives.
  resetAll();
  netz_name = QStringLiteral("sample_rules");
  sites::applyCatalogue(c);
  return QStringLiteral("%1|%2|%3|%4")
      .arg(rechte_system)
      .arg(Permissions::db_kein_abfragelimit)
      .arg(cfg::lupengroesse)
      .arg(cfg::autologoff)
      .toStdString();
}

TEST_F(SiteCatalogue, LoginPrefixAndWholeGroupNameMatchInAnyLetterCase) {
  const QString me = login_name();
  const QStringList groups = group_names();
  // Characters without case, such as digits, pass through unchanged, so a login made of digits
  // alone is compared in its own form.
  const auto swapCase = [](QString s) {
    for (QChar &c : s)
      c = c.isUpper() ? c.toLower() : c.toUpper();
    return s;
  };
  const auto run = machineRules;

  // Never true: a longer login than ours, a group part, a documentation
  // network with a host mask.
  const QString noGroup = groups.isEmpty() || groups[0].size() < 2
                              ? QStringLiteral("sample_none")
                              : groups[0].left(groups[0].size() - 1);
  // The baseline of this test: all three conditions fail, and each later call makes exactly one of
  // them hold.
  EXPECT_EQ(run(me + QStringLiteral("x"), noGroup, QStringLiteral("192.0.2.129"),
                QStringLiteral("255.255.255.255")),
            "3|0|212|2");
  if (!me.isEmpty()) {
    // Two letters of the login in swapped case are enough for a prefix, so only the first two
    // fields change: 3|0 becomes 2|1.
    EXPECT_EQ(run(swapCase(me.left(2)), noGroup, QStringLiteral("192.0.2.129"),
                  QStringLiteral("255.255.255.255")),
              "2|1|212|2");
    // A login equal to the prefix begins with it.
    EXPECT_EQ(run(swapCase(me), noGroup, QStringLiteral("192.0.2.129"),
                  QStringLiteral("255.255.255.255")),
              "2|1|212|2");
  }
  if (!groups.isEmpty() && !groups[0].isEmpty()) {
    // The complete group name in swapped case matches, which changes 212 to 211. The login
    // condition still fails.
    EXPECT_EQ(run(me + QStringLiteral("x"), swapCase(groups[0]), QStringLiteral("192.0.2.129"),
                  QStringLiteral("255.255.255.255")),
              "3|0|211|2");
  }
}

// The subnet rule on real interfaces: a network namespace of a child
// process holds a documentation-range address, so the rule holds for that
// network only.
TEST_F(SiteCatalogue, SubnetRuleHoldsForAnAddressOfTheMachine) {
  // Tries the tool first: any result other than 0, including a tool that cannot be started, means
  // the test cannot run on this machine.
  if (QProcess::execute(QStringLiteral("unshare"), {"-n", "true"}) != 0)
    GTEST_SKIP() << "no private network namespace (needs root and unshare)";
  kit::useThreadsafeDeathTests();
  // Runs in the child of a death test, so the new network namespace ends with that process and the
  // machine's own interfaces are not touched. The namespace starts with just a loopback device
  // that is down; the two ip calls inherit it, add the address and bring the device up. Exit code
  // 3 marks a failed preparation and fails the expectation, which asks for 0.
  const auto inNamespace = [](const char *net, const char *mask) {
    if (::unshare(CLONE_NEWNET) != 0 ||
        QProcess::execute(QStringLiteral("ip"), {"addr", "add", "192.0.2.77/24", "dev", "lo"}) !=
            0 ||
        QProcess::execute(QStringLiteral("ip"), {"link", "set", "lo", "up"}) != 0)
      _exit(3);
    const std::string r = machineRules(QStringLiteral("sample_none"), QStringLiteral("sample_none"),
                                       QString::fromLatin1(net), QString::fromLatin1(mask));
    // Goes to stderr because a death test matches its pattern against that stream. The child then
    // leaves by _exit, which skips the cleanup of the test process it came from.
    fprintf(stderr, "RULES<%s>\n", r.c_str());
    _exit(0);
  };
  struct Case {
    const char *net, *mask, *result;
  } cases[] = {
      {"192.0.2.0", "255.255.255.0", "RULES<3\\|0\\|212\\|1>"},
      {"192.0.0.0", "255.255.248.0", "RULES<3\\|0\\|212\\|1>"},    // a 21-bit mask
      {"192.0.2.77", "255.255.255.255", "RULES<3\\|0\\|212\\|1>"}, // the host itself
      {"0.0.0.0", "0.0.0.0", "RULES<3\\|0\\|212\\|1>"},
      {"198.51.100.0", "255.255.255.0", "RULES<3\\|0\\|212\\|2>"},
      {"192.0.2.128", "255.255.255.128", "RULES<3\\|0\\|212\\|2>"}, // the other half
  };
  // A fresh child for each row, since the namespace is created and given its address inside the
  // child.
  for (const Case &c : cases)
    EXPECT_EXIT(inNamespace(c.net, c.mask), testing::ExitedWithCode(0), c.result)
        << c.net << "/" << c.mask;
}

// A user the system has no entry for has an empty login name, which begins
// with no prefix, not even an empty one; a user without groups is in none.
TEST_F(SiteCatalogue, RulesForAUserWithoutNameOrGroups) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to change user and groups";
  // Looks upwards for a user id without an entry, because a fixed number might belong to somebody
  // on the machine running the test.
  uid_t stranger = 54321;
  while (getpwuid(stranger))
    ++stranger;
  kit::useThreadsafeDeathTests();
  const auto asStranger = [stranger](const char *prefix, const char *group) {
    // The order matters: dropping the groups and changing the group id need root, which the
    // process gives up with setuid. The extra groups have to be dropped explicitly, as changing
    // the user id leaves them in place.
    if (setgroups(0, nullptr) != 0 || setgid(stranger) != 0 || setuid(stranger) != 0)
      _exit(3);
    const std::string r =
        machineRules(QString::fromLatin1(prefix), QString::fromLatin1(group),
                     QStringLiteral("192.0.2.129"), QStringLiteral("255.255.255.255"));
    // Prints the login name and the number of groups as well. The expected ending "||0>" proves
    // that the name was really empty and the group list really without members, so the rule
    // results cannot stem from a user with a name.
    fprintf(stderr, "RULES<%s|%s|%d>\n", r.c_str(), qPrintable(login_name()),
            int(group_names().size()));
    _exit(0);
  };
  // The child was started by root, so this also shows that the rules go by the user the process
  // has become.
  EXPECT_EXIT(asStranger("root", "root"), testing::ExitedWithCode(0),
              "RULES<3\\|0\\|212\\|2\\|\\|0>");
  // An empty text is a prefix of any string by plain comparison; the expected 3 shows that the
  // rule makes an exception here.
  EXPECT_EXIT(asStranger("", ""), testing::ExitedWithCode(0), "RULES<3\\|0\\|212\\|2\\|\\|0>");
}

// ---------------------------------------------------------------- setting groups

// Each setting group stores exactly its own list of settings.
TEST_F(SiteCatalogue, SettingGroupsAssignExactlyTheirSettings) {
  struct Case {
    const char *group;
    State want;
  };
  // The lists contain no cleared network code, because a named list is applied directly and not
  // through the selection of an entry. Values that equal the default appear as well, thanks to the
  // second baseline of runBoth.
  const Case cases[] = {
      {"standard", expected({kStandard})},
      {"default_settings", expected({kStandard, kDefaultExtra})},
      {"web_archive", expected({{{key("db_type"), "1"},
                                 {"rechte_system", "7"},
                                 {key("load_compressed_dicomdirs"), kTrue},
                                 {key("serien_sortieren_nach_series_instance_number"), kTrue}}})},
      {"ris", expected({{{key("serien_sortieren_nach_image_orientation"), kFalse},
                         {key("serien_sortieren_nach_series_instance_number"), kTrue},
                         {right("tolvar_datacare_menu"), "1"},
                         {key("use_hanging"), kTrue},
                         {key("send_to_internet"), kTrue},
                         {key("use_ris_interface"), kTrue},
                         {key("RIS_LISTENER"), q("RUV_TESK_LISTENER")}}})},
      {"case_number", expected({{{"rechte_system", "4"},
                                 {key("db_comment_field"), kTrue},
                                 {right("tolvar_datacare_menu"), "1"},
                                 {key("syslog"), kTrue},
                                 {key("st_pat_age"), kTrue},
                                 {key("befunde_auf_server_aufbereiten"), kTrue},
                                 {key("db_type"), "0"},
                                 {key("varnok_merkmale_filter"), kTrue},
                                 {key("casenr_available"), kTrue},
                                 {key("localimport"), kFalse},
                                 {key("tolvar_live"), kFalse},
                                 {key("show_drivelist"), kFalse},
                                 {key("varnok_befund_sections_from_db"), kTrue}}})},
      {"pointer", expected({{{key("seek_series_via_mousewheel_in_resetarea"), kTrue},
                             {key("befundrelevant_on_start_drawing"), kTrue},
                             {key("trigger_live_curser_via_mouse_button"), "8"},
                             {key("centerwindow_via_extended_mouse_button"), "0"},
                             {key("paintmode_via_extended_mouse_button"), "16"},
                             {key("halcyra_toolbar_with_two_rows"), kTrue},
                             {key("show_modality_filter"), kTrue}}})},
      {"image_import", expected({{{key("read_server_configfile"), kTrue},
                                  {key("send_to_internet"), kTrue},
                                  {key("erkenne_alte_tiani_bilder"), kTrue}}})},
  };
  for (const Case &c : cases) {
    const QString name = QStringLiteral("group ") + QLatin1String(c.group);
    bool known = false;
    // The result is checked separately: an unknown list name changes nothing, and the state
    // comparison alone would report this only as missing settings. The action runs twice, and the
    // flag keeps the answer of the second run.
    const Outcome out =
        runBoth([] {}, [&] { known = sites::applyNamedList(sites::builtinCatalogue(), name); });
    EXPECT_TRUE(known) << c.group;
    EXPECT_EQ(out.diff, c.want) << "group " << c.group << ":\n" << describeDiff(c.want, out.diff);
  }
}

// ---------------------------------------------------------------- presets

TEST_F(SiteCatalogue, PresetsAssignExactlyTheirSettings) {
  struct Case {
    const char *name;
    void (*apply)();
    State want;
  };
  // For D the three parts are merged in the order in which the preset applies them: its head, all
  // of preset A, its tail.
  const Case cases[] = {
      {"A", applySitePresetA, expected({kPresetA})},
      {"B", applySitePresetB, expected({kPresetB})},
      {"C", applySitePresetC, expected({kPresetC})},
      {"D", applySitePresetD, expected({kPresetDHead, kPresetA, kPresetDTail})},
  };
  for (const Case &c : cases) {
    const Outcome out = runBoth([] {}, c.apply);
    EXPECT_EQ(out.diff, c.want) << "preset " << c.name << ":\n" << describeDiff(c.want, out.diff);
  }
  // Preset A writes only the second element of its list key.
  const Outcome a = runBoth([] {}, applySitePresetA);
  // The altered baseline of this list is (true,false,true), the inverse of the default. The first
  // and third element are still true after the preset; had it written the whole list, they would
  // be false.
  EXPECT_EQ(a.perturbedAfter.value(key("invert_mpr_direction")),
            QStringLiteral("(true,false,true)"));
}

TEST_F(SiteCatalogue, TheLastWriterInAnEntryWins) {
  // The row sets three values before preset D and one of them again after it. The slice limit goes
  // from 2.6 to the preset's 2.55, while the rights level goes from 7 over the preset's 2 to 5.
  runName(QStringLiteral("sample_order_d"));
  EXPECT_FALSE(cfg::befunde_auf_server_aufbereiten); // set before the preset, replaced by it
  EXPECT_FLOAT_EQ(cfg::thin_thickslice_delimiter, 2.55f);
  EXPECT_EQ(rechte_system, 5); // the preset's 2 replaced after it
  EXPECT_EQ(cfg::logserver, QStringLiteral("192.0.2.70"));
  EXPECT_TRUE(cfg::use_logfile);

  // Without this reset the second name would run on top of the first one's settings, and a value
  // left over from there could satisfy a check.
  resetAll();
  runName(QStringLiteral("sample_order_c"));
  EXPECT_TRUE(cfg::network_code.isEmpty()); // the code set before the preset is gone
  EXPECT_EQ(cfg::ads_server, QStringLiteral("192.0.2.71"));
  EXPECT_EQ(cfg::backup_ads_server, QStringLiteral("192.0.2.72"));
  EXPECT_EQ(rechte_system, 3);

  resetAll();
  runName(QStringLiteral("sample_order_a"));
  EXPECT_TRUE(cfg::befunde_auf_server_aufbereiten); // the group after preset A wins
}

// ---------------------------------------------------------------- fatal paths

QString regexEscaped(const QString &text) {
  QString out;
  for (const QChar c : text) {
    if (QStringLiteral("\\^$.|?*+()[]{}").contains(c))
      out += QLatin1Char('\\');
    out += c;
  }
  return out;
}

// The box is described on stderr before it is answered, so that the parent
// can check it together with the fatal message that follows.
void showUnknownNetwork(const QString &name, const QString &configServer) {
  // Runs in the child of a death test. Both globals and the answerer must be in place before the
  // catalogue is applied, because the message box waits for an answer and nobody is there to click
  // it.
  cfg::config_server = configServer;
  netz_name = name;
  kit::ModalAnswerer answer;
  kit::ExpectedBox box; // any box
  box.button = QMessageBox::Ok;
  box.prepare = [](QWidget *w) {
    // Another kind of window gives a null pointer here. The line then shows an empty text and icon
    // -1, so that the parent's pattern fails instead of the child crashing.
    auto *m = qobject_cast<QMessageBox *>(w);
    QStringList buttons;
    if (m)
      for (QAbstractButton *b : m->buttons())
        buttons << b->text().remove(QLatin1Char('&'));
    const QString line =
        QStringLiteral("BOX<%1><%2><%3><plain=%4><icon=%5><parent=%6>\n")
            .arg(m ? m->text() : QString(), w->windowTitle(), buttons.join(QLatin1Char(',')))
            .arg(m && m->textFormat() == Qt::PlainText)
            .arg(m ? int(m->icon()) : -1)
            .arg(w->parentWidget() != nullptr);
    fputs(line.toUtf8().constData(), stderr);
    // Flushed at once, since the process is ended by abort afterwards, which need not write out
    // buffered text.
    fflush(stderr);
  };
  answer.expectBox(box);
  // Uses the compiled-in catalogue and not the one with the sample rows, so this covers the path a
  // normal start takes.
  applySiteCatalogue();
}

TEST_F(SiteCatalogue, UnknownNamesShowThePlainNameAndEnd) {
  kit::useThreadsafeDeathTests();
  struct Case {
    const char *name;
    const char *configServer;
    const char *boxText;
  };
  // "templat" is one letter short of the template prefix and must not match it. In the case with a
  // configuration server the two spaces belong to the text: one follows the colon, the empty name
  // adds nothing, and the other precedes "configserver".
  const Case cases[] = {
      {"Localhost", "", "Unbekanntes Netz: Localhost"},
      {"USB", "", "Unbekanntes Netz: USB"},
      {"localhost ", "", "Unbekanntes Netz: localhost "},
      {"templat", "", "Unbekanntes Netz: templat"},
      {"", "", "Unbekanntes Netz: "},
      // An empty name ends even with a configuration server, which the box names.
      {"", "192.0.2.5", "Unbekanntes Netz:  configserver: 192.0.2.5"},
      // Format characters and markup are the name's own text.
      {"sample_%s%n<b>x</b>", "", "Unbekanntes Netz: sample_%s%n<b>x</b>"},
  };
  for (const Case &c : cases) {
    const QString name = QString::fromUtf8(c.name);
    // Joins the description of the box with the fatal message, and the .* bridges what is printed
    // between them. The name thus has to appear unchanged in both. The calls fill the markers one
    // after another, so a name containing a percent sign followed by a digit would be mistaken for
    // a marker.
    const QString pattern =
        QStringLiteral("BOX<%1><%2><OK><plain=1><icon=%3><parent=0>.*Netzwerk %4 unbekannt")
            .arg(regexEscaped(QString::fromUtf8(c.boxText)), regexEscaped(window_title()))
            .arg(int(QMessageBox::Information))
            .arg(regexEscaped(name));
    EXPECT_EXIT(showUnknownNetwork(name, QString::fromUtf8(c.configServer)),
                testing::KilledBySignal(SIGABRT), pattern.toStdString())
        << "name '" << c.name << "'";
  }
}

TEST_F(SiteCatalogue, TemplateNamesEndWithTheirMessage) {
  kit::useThreadsafeDeathTests();
  struct Case {
    const char *name;
    const char *servername; // nullptr: null
    const char *message;
  };
  // "templatenew" appears with and without a server name. Without one the message is about the
  // server name, so that check comes before the choice of the template. Unlike the entry
  // "default", the template form does not accept an empty server name either.
  const Case cases[] = {
      {"templatenew", "192.0.2.8", "unknown network template templatenew"},
      {"templatenew", nullptr, "template invalid without empty servername"},
      {"template_https", nullptr, "template invalid without empty servername"},
      {"template", "", "template invalid without empty servername"},
  };
  for (const Case &c : cases) {
    const auto body = [&] {
      // A null pointer gives a null byte array and "" an empty one that is not null; both states
      // are needed, since they are different inputs for the template check.
      servername = c.servername ? QByteArray(c.servername) : QByteArray();
      netz_name = QString::fromUtf8(c.name);
      applySiteCatalogue();
    };
    EXPECT_EXIT(body(), testing::KilledBySignal(SIGABRT),
                regexEscaped(QString::fromUtf8(c.message)).toStdString())
        << c.name;
  }
}

} // namespace
