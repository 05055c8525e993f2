#pragma once

// Single files and the places they go: the desktop, new directories, free
// disk space, the tag marker in a loader copy, missing names.
// Functions returning char* hand over a new array (release with delete[]).

#include <QByteArray>
#include <QString>
#include <cstdint>

char *desktop_dir();            // $HOME/Desktop (created), null without HOME
QString desktop_dir_qstring();  // the same, empty without HOME
int make_dir(const char *path); // -1 for null, 0 when it exists, else mkdir's result
// Creates (mode 0600, whatever the umask) or truncates the file; a symbolic
// link at path is not followed (ELOOP). 0 or errno.
int create_empty_file(const QString &path);

// Available bytes of the file system holding path; 9000000 on failure.
int64_t free_disk_space(const char *path);
extern int64_t free_disk_space_kb; // recorded by free_disk_space
extern int64_t disk_block_size;

// Finds marker in the file (offsets 0 .. length-101) and writes the option
// text (starting with '-') and its NUL over it. The text must fit in the
// tag-sized area from the match and in the file; else nothing is written.
// 0 when written, else -1.
int patch_file_marker(const char *path, const char *optionText, const char *marker);

// The name, an existing alternative without trailing blanks or with a '.'
// added (after asking), or empty.
QString find_file_alternative(const QString &name);
void reset_dont_ask_flags();

namespace utils {
void loesche_patient_aus_cache(const QString &path);
}

// Process-wide values of this file back to their start-up state (flags and
// disk-space values; the unique-name counters live for the process).
void reset_utilities_state();
