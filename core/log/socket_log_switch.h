#pragma once

#include <QByteArray>

// The socket log's switches: a logging setting that the command line and the
// configuration file set and the socket reads.
namespace socket_log_switch {

int level();
void set_level(int level);
QByteArray file_name();
// A new name turns logging on (level 1 at least), an empty one off; an open
// log is reopened, truncated, under the new name.
void set_file_name(const QByteArray &name);
// Counts changes of the file name, so an open log sees that it must reopen.
unsigned file_changes();

} // namespace socket_log_switch
