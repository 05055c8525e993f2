#pragma once

// The viewer's command line: options from one fixed name table (each "-name",
// some followed by a value) and up to three positional arguments (a patient id
// or a DICOMDIR file, a user name, an address). It turns them into
// configuration keys, the globals below, the logins and rights, and the start
// selection.

#include <QByteArray>
#include <QRect>

class QFont;

// Position of each name in commandLineOptions.
enum ViewerOption {
#define VOPT(name, ...) Opt_##name,
#include "config/viewer_options.def"
#undef VOPT
  ViewerOptionCount
};

constexpr int kCommandLineOptionCount = ViewerOptionCount; // 180

// The option names without their "-", in table order.
extern const char *const commandLineOptions[kCommandLineOptionCount];

// What the viewer opens at start.
struct StartSelection {
  explicit StartSelection(int kind = 1) : kind(kind) {}
  int kind;           // creation argument, no meaning here
  QByteArray patid;   // patient id
  QByteArray acc;     // accession number
  QByteArray siuids;  // study instance UIDs
  QByteArray seiuids; // series instance UIDs (only after siuids)
  QByteArray cid;
};

// Created on first need by the parser; null until then.
extern StartSelection *start_selection;

// Also written by the configuration file's keyword lines.
extern QRect start_position; // left, top, width, height; empty at start
extern int fullscreen;       // 1 or 0
extern bool anonym_mode;

// Set only by the command line (and, for some, the configuration file).
extern QByteArray scn_address; // third positional argument; null until given
extern int start_x;
extern int start_y;
extern bool tg_mode;
extern bool noshow_mode;
extern bool autoload_mode;
extern int autotest_mode;
extern bool hide_thin_slices;
extern bool swint_mode;
extern bool solid_mode;
extern bool bring_to_front;
extern bool cachedir_given;
// The viewer's display font; not owned here. "antialiasing" and "bold" act on
// it and do nothing while it is null.
extern QFont *display_font;

// Index of `name` in commandLineOptions (exact, case-sensitive), -1 when
// absent or null.
int commandLineOptionIndex(const char *name);

// Prints the three usage lines with argv[0] to stdout and ends with status 1.
[[noreturn]] void printUsage(char **argv);

// Reads argv[1..argc-1]. Returns 0 after the whole line was read, -1 when an
// option that needs a value stands last (the settings made so far stay).
// An unknown option shows a box and ends the program. `allowOverrides`
// permits "-s <server>" in a tagged program and lets "-cachedir" change the
// cache directory key.
int parseViewerCommandLine(int argc, char **argv, bool allowOverrides);

// Every global above back to its start-up state (start_selection deleted).
void reset_viewer_cmdline_state();
