// Reader of the viewer's configuration file (kalmiran.cfg): sections of
// key=value lines and dotted key paths, and legacy keyword lines before the
// first section head. The file is only read, never written.
#pragma once

#include "config/config_reading.h"

#include <QByteArray>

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
