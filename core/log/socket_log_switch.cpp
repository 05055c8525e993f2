/*
 * Keeps the socket log's level and file name for the whole process, with a counter that tells an
 * open log when the name has changed.
 */
#include "core/log/socket_log_switch.h"

namespace socket_log_switch {

namespace {
int g_level = 0;
QByteArray g_name;
unsigned g_changes = 0;
} // namespace

int level() { return g_level; }
void set_level(int level) { g_level = level; }
QByteArray file_name() { return g_name; }
unsigned file_changes() { return g_changes; }

void set_file_name(const QByteArray &name) {
  // Setting the same name again changes neither the counter nor the level.
  if (name == g_name)
    return;
  g_name = name;
  ++g_changes;
  if (name.isEmpty())
    g_level = 0;
  else if (g_level <= 0)
    g_level = 1;
}

} // namespace socket_log_switch
