#pragma once

#include <QDir>
#include <QString>

// The files of the cache directory, named relative to it (the loader runs
// with the cache directory as its current directory).
namespace cache_files {
constexpr char kVersionFile[] = "updateversion.txt"; // the installed viewer's version text
constexpr char kNetworkInfo[] = "netzinfo.txt";      // the network detected last
constexpr char kViewerArchive[] = "kalmiranrt.tar.bz2";
constexpr char kViewerBundle[] = "kalmiranrt.app";
constexpr char kViewerExecutable[] = "kalmiranrt.app/Contents/MacOS/kalmiranrt";
constexpr char kInstallRecord[] = "installrecord.txt"; // what the last update installed
} // namespace cache_files

// Chooses, creates and enters the cache directory; afterwards cfg::cachedir
// is the path of its "cache" sub-directory and the current directory. Falls
// back to the default place with a warning; ends the process when that is
// unusable too.
void setup_cache_dir();

// Makes sure "cache" exists in dir (created with explicit modes) and is a
// place only its owner or root can write, and enters it. Returns an error
// text, empty on success.
QString ensure_cache_subdir(QDir &dir);

// Sets cfg::cachedir to the default base: $TOLVAR_CACHEDIR when it exists or
// can be created (and is valid in the locale), else the per-user directory
// default_cache_base(); when another user owns that one, the user's own
// $XDG_CACHE_HOME/tolvar (else ~/.cache/tolvar), created 0700, and
// setup_cache_dir warns.
void default_cache_dir();

// The text of cfg::cachedir when it was made from bytes the locale cannot
// decode (an environment value or the working directory): setup_cache_dir
// takes it as an unusable place. Empty otherwise.
extern QString cachedir_undecodable;
// True when bytes survive the trip to text and back as a file name.
bool decodable_path(const QByteArray &bytes);

// The per-user default base "/var/tmp/tolvar-<uid>".
QString default_cache_base();

// 1 after running setup_cache_dir because the current directory was not
// the cache directory, 0 when it was.
int reenter_cache_dir();
