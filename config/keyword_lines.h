// Legacy keyword lines of the configuration file: a fixed keyword at the
// start of a line, tested in a fixed order; the first match takes the line.
// A keyword ending in a letter, digit or "_" must not be followed by one
// (except the family keywords "dcmprint_" and "centerwindow_key_f").
#pragma once

#include "config/config_reading.h"
#include "config/viewer_cmdline.h" // start_position, fullscreen, anonym_mode

#include <QList>
#include <QString>
#include <QStringList>

// One "network_list:" entry; nothing reads the list yet.
struct NetworkListEntry {
  QString first;
  QString second;
  QStringList words;
  bool operator==(const NetworkListEntry &o) const {
    return first == o.first && second == o.second && words == o.words;
  }
};
extern QList<NetworkListEntry> network_list;
// Most entries network_list takes, like the other lists a file fills
// (archives, burners): later entries are ignored until a "clear" line.
constexpr int kMaxNetworkListEntries = 1000;

// Number of keywords in the table.
int keywordCount();
// The keyword at position i of the matching order.
const char *keywordAt(int i);

// Latin-1 text split at every separator (empty parts kept), each part trimmed.
QStringList splitToStringList(const char *text, char separator);

// True when a keyword took the line (its handler has run).
bool matchKeywordLine(const char *line, ConfigReading &reading);

// Back to the start-up state: network_list empty. (start_position,
// fullscreen and anonym_mode belong to the command line's reset.)
void resetKeywordLineState();
