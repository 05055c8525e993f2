#pragma once

#include "core/version.h"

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

// The tag text split at single blanks into at most 9 tokens (empty tokens
// kept, no token for a trailing blank), preceded by the program name "tolvar".
QStringList tag_arguments(const QString &tag);

// Takes netz_name from "/etc/viewer.cfg".
void read_viewer_cfg();
// Same, from the given file (the loader always uses "/etc/viewer.cfg").
void read_viewer_cfg_file(const QString &path);

// First offset in [0, length - 101] where the image holds the 50-character tag
// marker, or -1. The tagging tool uses the same search.
qint64 find_tag_marker(const char *image, qint64 length);

// Writes text and its NUL at the marker found in the image, cut so that it
// never passes the 247-byte area or the image. Returns the offset or -1.
qint64 write_tag_text(char *image, qint64 length, const QByteArray &text);

// This loader's tag, filtered for the viewer (see write_tag), as Latin-1.
QByteArray filtered_tag(const char *file_name);

// Writes this loader's filtered tag over the marker in a file image.
void write_tag(const char *file_name, char *image, int length);

// Launches the viewer detached from the cache directory, with args extended
// by "-offline" and "-tolvarloaderinfo <version>" as needed. 0 when the
// executable exists (launched or not), -1 when it is missing.
int start_viewer(QStringList &args);

// True when a version text "major.minor.build" is newer than 4.11.87155.
// Fewer than three fields give false.
bool version_knows_loaderinfo(const QByteArray &version);

// Longest version text taken from the server and read from the cache; a
// version is a few dozen bytes.
constexpr int kMaxVersionText = 4096;
// Bytes of a version text that go into the log.
constexpr int kVersionLogPrefix = 64;
// The text as logged: at most kVersionLogPrefix bytes, then its length.
QByteArray version_for_log(const QByteArray &version);

// Compares the server's version text with the whole of "updateversion.txt"
// in the current directory; true when an update is due (file missing or
// different). Writes the file again with the server text when equal.
bool cached_version_differs(const QByteArray &server_version);

// The cached viewer counts as present: its executable exists and the bundle
// in the current directory matches what its update recorded (a cache from
// before records were kept counts as whole). One lstat per recorded entry;
// with `log` a difference is logged. `repaired` as install_record::check
// tells it.
bool cached_viewer_whole(bool log, bool *repaired = nullptr);

// Text of the start information box (file name, path, version, tag).
QString start_information_text(const QString &program_path);

// The loader's flow once the application object exists: options, tag, cache,
// graphics mode, network, version check, launch. commandLine[0] is the
// program path; viewerArgs is what the viewer receives. Returns the exit code.
int loader_flow(const QString &programPath, const QStringList &commandLine,
                const QStringList &viewerArgs, int bits);

// The loader's own boxes: "Tolvar Loader" as title, one "OK" button.
extern const QString kTolvarLoader;
void information(const QString &text, const QString &title = kTolvarLoader);
