// Reader of the viewer's configuration file (kalmiran.cfg): sections of
// key=value lines and dotted key paths, and legacy keyword lines before the
// first section head. The file is only read, never written.
#pragma once

#include <QByteArray>
#include <QStringList>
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

// Longest line the reader takes at once; a longer line is read in pieces.
constexpr int kConfigLineBuffer = 2000;

// Reads and applies one configuration file. A file that cannot be opened (or
// a null path) changes nothing. interactive: problems may be shown in boxes.
void readConfigFile(bool interactive, const char *path);

// Lines non-interactive readings did not recognise, each followed by '\n',
// up to kMaxUnrecognisedConfigBytes; past that one last line says how many
// bytes were left out ("... N more bytes of unrecognised lines left out").
extern QByteArray unrecognisedConfigLines;
constexpr int kMaxUnrecognisedConfigBytes = 64 * 1024;

// When line starts with keyword and holds at least two more characters, the
// text after the keyword and one separator character; else nullptr.
const char *matchKeyPrefix(const char *line, const char *keyword);

// Back to the start-up state: unrecognised lines emptied, and the keyword
// lines' globals too (resetKeywordLineState).
void resetConfigFileState();
