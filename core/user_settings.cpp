/*
 * Fills the variables of the configuration record from the settings files. Tables pair a settings
 * key with the address of the variable it fills, one table per value type, and a loop hands each
 * row to the reader for that type. A last pass looks up four keys again with the system files
 * winning, and it may replace what the tables have just stored. The result therefore depends on
 * the order of the passes in loadUserSettings.
 */
#include "core/user_settings.h"

#include "core/config_record.h"
#include "core/settings.h"

namespace {

// Settings key -> configuration key, read with a typed reader of the user
// side (the user file wins).
struct StringRead {
  // The key as it is written in the settings files. It is part of the file format and need not
  // match the variable: "import_drive" fills importdrive.
  const char *settingsKey;
  QString *target;
};
// There is one row type per value type because the target is a typed pointer; a row put in the
// wrong table does not compile.
struct BoolRead {
  const char *settingsKey;
  bool *target;
};
struct IntRead {
  const char *settingsKey;
  int *target;
};

// A further text key needs only a row in this table. The rows hold addresses of the cfg variables,
// so the reader writes straight into the record.
void readUserStrings() {
  using namespace cfg;
  // Two of these keys, "cachedir_user" and "profile", are looked up again in readSystemWinsKeys,
  // under different conditions.
  const StringRead strings[] = {
      {"medicad_application", &medicad_application},
      {"medicad_exportdir", &medicad_exportdir},
      {"medicad_importdir", &medicad_importdir},
      {"winscribe_user", &winscribe_user},
      {"winscribe_password", &winscribe_password},
      {"winscribe_dictationtype", &winscribe_dictationtype},
      {"winscribe_application", &winscribe_application},
      {"winscribe_pattern", &winscribe_pattern},
      {"syngo_application", &syngo_application},
      {"syngo_pattern", &syngo_pattern},
      {"syngo_text_menu", &syngo_text},
      {"syngo_icon", &syngo_icon},
      {"intellispace_application", &intellispace_application},
      {"intellispace_pattern", &intellispace_pattern},
      {"intellispace_text_menu", &intellispace_text},
      {"intellispace_icon", &intellispace_icon},
      {"webview_sap_befund_application", &webview_sap_befund_application},
      {"webview_sap_befund_params", &webview_sap_befund_params},
      {"webview_sap_befund_text_menu", &webview_sap_befund_text},
      {"webview_sap_befund_icon", &webview_sap_befund_icon},
      {"terarecon_intuition_application", &terarecon_intuition_application},
      {"terarecon_intuition_pattern", &terarecon_intuition_pattern},
      {"terarecon_intuition_text_menu", &terarecon_intuition_text},
      {"terarecon_intuition_icon", &terarecon_intuition_icon},
      {"vital_vitrea_browser", &vital_vitrea_browser},
      {"vital_vitrea_text", &vital_vitrea_text},
      {"vital_vitrea_icon", &vital_vitrea_icon},
      {"default_cd_layout", &default_cd_layout},
      {"cachedir_user", &cachedir_user},
      {"import_drive", &importdrive},
      {"mr_direction_sagittal", &mr_direction_sagittal},
      {"mr_direction_coronar", &mr_direction_coronar},
      {"mr_direction_axial", &mr_direction_axial},
      {"eh_dir", &eh_dir},
      {"profile", &profile},
      {"mountpoint", &mountpoint},
  };
  for (const StringRead &r : strings)
    startupSettingString(*r.target, r.settingsKey);
}

void readUserBools() {
  using namespace cfg;
  // Several keys differ from their variables: "overlays" fills zeige_overlays, "splashscreen"
  // fills show_patient_splash and "hanging" fills use_hanging. The value read here for
  // "cache_beim_beenden_loeschen" stays only if the later system lookup finds no bool or text.
  const BoolRead bools[] = {
      {"use_medicad_settings_from_server", &use_medicad_settings_from_server},
      {"use_winscribe_settings_from_server", &use_winscribe_settings_from_server},
      {"use_syngo_settings_from_server", &use_syngo_settings_from_server},
      {"use_intellispace_settings_from_server", &use_intellispace_settings_from_server},
      {"use_webview_sap_befund_from_server", &use_webview_sap_befund_from_server},
      {"webview_sap_befund_terminate_on_patient_change",
       &webview_sap_befund_terminate_on_patient_change},
      {"use_terarecon_intuition_settings_from_server",
       &use_terarecon_intuition_settings_from_server},
      {"show_vital_vitrea", &show_vital_vitrea},
      {"overlays", &zeige_overlays},
      {"cache_beim_beenden_loeschen", &cache_beim_beenden_loeschen},
      {"splashscreen", &show_patient_splash},
      {"demosplash", &show_demo_splash},
      {"selectives_ct_autosync", &selectives_ct_autosync},
      {"mpr_autosync", &mpr_autosync},
      {"hanging", &use_hanging},
      {"mammo", &use_mammo},
      {"blackandwhite", &blackandwhite},
      {"show_alphabetbar", &show_alphabetbar},
      {"multiphase_ui", &multiphase_ui},
      {"show_stddev", &show_stddev},
      {"start_printscp", &start_printscp},
      {"studylist_popup", &studylist_popup},
      {"seek_series_via_mousewheel_in_resetarea", &seek_series_via_mousewheel_in_resetarea},
      {"seek_series_via_mousewheel_keep_same_orientation",
       &seek_series_via_mousewheel_keep_same_orientation},
      {"eh_use_local", &eh_use_local},
      {"eh_priorize_local", &eh_priorize_local},
      {"eh_autoload", &eh_autoload},
      {"use_worklist_entry_on_studysend", &use_worklist_entry_on_studysend},
      {"use_sumatrapdf", &use_sumatrapdf},
      {"use_dark_seriesview", &use_dark_seriesview},
      {"show_all_slices_in_localizer", &show_all_slices_in_localizer},
      {"befundrelevant_on_start_drawing", &befundrelevant_on_start_drawing},
      {"auto_configure_max_raster_elements", &auto_configure_max_raster_elements},
      {"halcyra_toolbar_with_two_rows", &halcyra_toolbar_with_two_rows},
      {"show_modality_filter", &show_modality_filter},
      {"prefer_clut_in_monochrome", &prefer_clut_in_monochrome},
      {"disable_mandant_view_protection", &disable_mandant_view_protection},
  };
  for (const BoolRead &r : bools)
    startupSettingBool(*r.target, r.settingsKey);
}

void readUserInts() {
  using namespace cfg;
  // "splashscreen_msec" and "demosplash_msec" go with the switches "splashscreen" and "demosplash"
  // in the bool table. "cache_free_space" is read here first and replaced later if the system
  // lookup yields a positive number.
  const IntRead ints[] = {
      {"crosshair_mode", &crosshair_mode},
      {"thinslices", &default_ct_slice_filter},
      {"minigls", &brindo_komische_mini_gldicomdraws},
      {"nr_monitors", &nr_monitors},
      {"autoload_days", &autoload_days},
      {"autoload_clearcache", &autoload_clearcache},
      {"default_cd_brenner", &default_cd_brenner},
      {"start_on_monitor", &start_on_monitor},
      {"cache_free_space", &cache_free_space},
      {"splashscreen_msec", &show_patient_splash_msec},
      {"demosplash_msec", &show_demo_splash_msec},
      {"show_context_help", &show_context_help},
      {"mr_plane_bias_max", &mr_plane_bias_max},
      {"ris_sync_mode", &ris_sync_mode},
      {"graphic_engine", &graphic_engine},
      {"trigger_live_curser_via_mouse_button", &trigger_live_curser_via_mouse_button},
      {"centerwindow_via_extended_mouse_button", &centerwindow_via_extended_mouse_button},
      {"paintmode_via_extended_mouse_button", &paintmode_via_extended_mouse_button},
      {"font_size", &font_size},
      {"token_size", &token_size},
      {"max_raster_elements", &max_raster_elements},
  };
  for (const IntRead &r : ints)
    startupSettingInt(*r.target, r.settingsKey);
}

// The system files win for these; a key stored nowhere leaves its value.
void readSystemWinsKeys() {
  using namespace cfg;
  // The profile is the exception among these keys: a value that readUserStrings has already found
  // is kept, and this lookup only fills an empty one.
  if (profile.isEmpty())
    if (auto v = findStartupSettingSystemWins(QStringLiteral("profile")))
      profile = v->toString();
  auto v = findStartupSettingSystemWins(QStringLiteral("cachedir_user"));
  // An entry that is empty or not a text is passed over, so the directory read by readUserStrings
  // stays in force.
  if (v && v->userType() == QMetaType::QString && !v->toString().isEmpty())
    cachedir_user = v->toString();
  v = findStartupSettingSystemWins(QStringLiteral("cache_free_space"));
  if (v) {
    // The value must convert to a whole number above 0. A stored "500" is taken, while "0", "-5"
    // or "abc" leave the earlier value as it is.
    bool ok = false;
    int i = v->toInt(&ok);
    if (ok && i > 0)
      cache_free_space = i;
  }
  v = findStartupSettingSystemWins(QStringLiteral("cache_beim_beenden_loeschen"));
  // Settings may deliver a switch as text, and QVariant then reads "", "0" and "false" as false
  // and other text as true. A value of another type, such as a number, is ignored.
  if (v && (v->userType() == QMetaType::Bool || v->userType() == QMetaType::QString))
    cache_beim_beenden_loeschen = v->toBool();
}

} // namespace

// The order matters. The names are set up before the first read, and the system pass comes last:
// run earlier, its values for the cache keys could be overwritten by the tables, and the profile
// would still look empty to it.
void loadUserSettings() {
  initSettingsNames();
  readUserStrings();
  readUserBools();
  readUserInts();
  readSystemWinsKeys();
}
