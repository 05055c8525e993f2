#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// How the viewer draws: chosen by "-gl"/"-nogl", the "-config" question or
// the StartupSettings key "OPENGL".
enum GraphicsMode : int { GRAPHICS_UNSET = -1, RASTER_GRAPHICS = 0, OPENGL_GRAPHICS = 1 };

// Loader state filled by the command line and the tag.
extern int graphics_mode;            // GraphicsMode, -1 until settled
extern QString requested_netz_name;  // value of "-netz", empty when absent
extern bool compress_download;       // fetch the compressed archive form
extern bool citrix_mode;             // "-citrix" or a terminal-server session
extern bool no_ip_lookup;            // take "-netz" without address detection
extern bool force_reload;            // download even when versions agree
extern bool config_mode;             // "-config": ask for the graphics mode
extern bool viewer_knows_fixedname;  // server viewer newer than 4.11.87155
extern bool viewer_knows_loaderinfo; // same condition

// Back to the start-up state (process-state reset of the tests).
void init_loader_options();

// Reads options from argv[1..argc-1]; 0, or -1 when an option lacks its value.
int parse_options(int argc, char **argv);
int parse_options(const QStringList &args); // args[0] is the program name

// True for the options that take the next word as their value ("-netz",
// "-s", "-cachedir"); such a value is never read as an option itself.
bool option_takes_value(const QString &word);

// Words of a tag the loader reads; the rest of a longer tag is dropped.
constexpr int kTagWords = 9;
// The tag text split at single blanks, every word (empty words kept, none
// for a trailing blank).
QStringList tag_words(const QString &tag);
// The first kTagWords of tag_words, preceded by the program name "tolvar".
QStringList tag_arguments(const QString &tag);

// Takes netz_name from "/etc/viewer.cfg".
void read_viewer_cfg();
// Same, from the given file (the loader always uses "/etc/viewer.cfg").
void read_viewer_cfg_file(const QString &path);

// Text of the start information box (file name, path, version, tag).
QString start_information_text(const QString &program_path);
