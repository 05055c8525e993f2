#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// What an update installed: every entry of the viewer bundle with its type
// and size, kept beside the version file and written before it. A start
// compares the cached bundle with it (one lstat per entry, no file is read)
// and downloads the viewer again when they differ.
//
// The viewer writes into its own bundle (logs, preferences), which looks
// like damage. So a difference outside the executable is repaired once per
// version: the record of that repair says so, and from then on only the
// executable is checked until another version is installed.
//
// The record also names what was installed: the version text, the server
// directory it came from and where the executable's tag area lies, so that
// a start after a crash before the version file can finish the commit (when
// the version file still names what the update replaced), and
// a viewer whose marker its tag has overwritten can be tagged again.
namespace install_record {

struct Installed {
  QByteArray version;    // empty: not known (a record from before they were kept)
  QByteArray source;     // the server directory
  qint64 tagOffset = -1; // of the executable's tag area; -1: not known
  // The version file's text that the update replaced; none when there was
  // no version file (or the record is from before it was kept).
  std::optional<QByteArray> replaced;
};

// The record of the bundle below `root` (the directory that holds the
// bundle); false with `error` when the tree cannot be walked. `repaired`:
// this version's one repair of the other entries is spent.
bool describe(const QString &root, QByteArray *record, QString *error, bool repaired = false,
              const Installed &installed = Installed());

// Writes the record into the cache directory: synced, renamed into place,
// the directory synced.
bool write(const QString &cacheDir, const QByteArray &record);

enum class Check {
  Whole,    // every recorded entry is there with its type and size
  NoRecord, // a cache from before records were kept
  Differs,  // something is missing, of another size, or the record is unreadable
};
// Compares the bundle in `cacheDir` with its record; `why` names the first
// difference. `repaired`, when given, tells whether a reinstall of the same
// version must keep the repair spent: the record says it is, or the
// difference lies outside the executable. `installed`, when given, gets what
// the record names (before any entry is compared).
Check check(const QString &cacheDir, QByteArray *why, bool *repaired = nullptr,
            Installed *installed = nullptr);
// The same for the bundle below `root` against the record in `recordFile`
// (a tree that a swap set aside, beside the cache's record).
Check checkTree(const QString &root, const QString &recordFile, QByteArray *why,
                bool *repaired = nullptr, Installed *installed = nullptr);

} // namespace install_record
