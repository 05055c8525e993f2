// State of one reading of the configuration file, shared by the reader
// (config_file) and the line handlers it calls (keyword_lines, subkey).
#pragma once

#include <QByteArray>
#include <memory>
#include <vector>

class ARCHIV;

// State of the section the reader is in.
enum SectionState : int {
  kSectionFile = 0,        // [FILE]
  kSectionArchives = 1,    // [ARCHIVES]
  kSectionSettings = 2,    // [SETTINGS]
  kSectionReceiver = 3,    // [RECEIVER] (ignored)
  kSectionCdBurner = 4,    // [CDBURNER]
  kSectionWorklist = 5,    // [WORKLIST] (ignored)
  kSectionPermissions = 6, // [PERMISSIONS], only for a safe file "kalmiran.cfg"
  kSectionNone = 7,        // before any section head: keyword lines
  kSectionOther = 8,       // any other section (ignored)
};

// Archives collected from [ARCHIVES] lines, by index; handed to archivList
// after the last line.
using ArchiveCollection = std::vector<std::unique_ptr<ARCHIV>>;

// State of one reading; lives in one readConfigFile call.
struct ConfigReading {
  bool interactive = false;
  QByteArray path;
  int state = kSectionNone;
  int fileVersion = 0;
  ArchiveCollection archives;
  ARCHIV *legacyArchive = nullptr; // last archive of an "archiv: " line; owned by archivList
  // The open file may grant rights: a regular file, opened without following
  // a link, owned by this user or root and writable by nobody else.
  bool safeForPermissions = false;
};
