#pragma once

// Small free functions shared by the loader and the configuration module.
// Functions returning char* hand over a new array (release with delete[]).

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>

class QDataStream;

// ---- texts
char *trim_blanks(const char *text);           // only ' ' counts as blank
char *trim_backslash_blanks(const char *text); // " \ ", " \", "\ " -> "\", then trimmed
char *clone_qstring(const QString &text);      // Latin-1 bytes up to the first NUL
char *replace_clone(char **holder, const QString &text);
// Null for a null format or a result of 4096 characters or more.
char *clonesprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// UTF-8, falling back to Latin-1 when the bytes are not valid UTF-8.
QString from_utf8(const char *bytes, int length = -1);
QString size_text(uint64_t bytes); // "1023 Bytes", "1.5 KB", ...

// ---- local user
// Login name of the real user id (UTF-8); empty when unknown. *error is emptied.
QString login_name(QString *error = nullptr);
// Names of every supplementary group, in the system's order; a group without
// a name gives a null text in its place. Empty on error.
QStringList group_names();

// ---- files, directories, processes
char *desktop_dir();                        // $HOME/Desktop (created), null without HOME
QString desktop_dir_qstring();              // the same, empty without HOME
int make_dir(const char *path);             // -1 for null, 0 when it exists, else mkdir's result
// Creates (mode 0600, whatever the umask) or truncates the file; a symbolic
// link at path is not followed (ELOOP). 0 or errno.
int create_empty_file(const QString &path);

enum class ProcessStatus { Gone, Own, Foreign };
// Own: signal 0 can be sent. Foreign: it exists but belongs to someone else.
// pid 0 and negative pids are Gone (they name groups, never one process).
ProcessStatus process_status(int pid);
bool process_alive(int pid); // Own or Foreign

// Sum of the regular files below path; links are never followed.
int64_t directory_size(const QByteArray &path);
// Available bytes of the file system holding path; 9000000 on failure.
int64_t free_disk_space(const char *path);
extern int64_t free_disk_space_kb; // recorded by free_disk_space
extern int64_t disk_block_size;

// Finds marker in the file (offsets 0 .. length-101) and writes the option
// text (starting with '-') and its NUL over it. The text must fit in the
// tag-sized area from the match and in the file; else nothing is written.
// 0 when written, else -1.
int patch_file_marker(const char *path, const char *optionText, const char *marker);

// Copies the tree into destination (created when missing): files with their
// permission bits, never over an existing name, and every sub-directory.
// Names are taken as raw bytes, whatever their encoding. Files whose name
// begins with '.' stay behind; directories of such names are copied.
// Links: a link is copied as a link, with the same target text, when that
// text is relative, never climbs above the source by its ".." parts and
// names something that exists inside the source; in the copy it then names
// the copy's own entry. Every other link (absolute, pointing out of the tree,
// dangling, a loop) is left out. Links are never followed.
// False when the source is no directory, or when anything else could not be
// copied (an unreadable file or directory, a FIFO, socket or device, an
// existing name, a full disk): the copy is then not whole.
bool copy_directory(const QString &source, const QString &destination);
// Removes the tree; a symbolic link is removed as a link, never followed.
bool remove_directory(const QString &directory);

// The name, an existing alternative without trailing blanks or with a '.'
// added (after asking), or empty.
QString find_file_alternative(const QString &name);
void reset_dont_ask_flags();

namespace utils {
void loesche_patient_aus_cache(const QString &path);
}

// ---- cache names
struct CacheRecord {
  QString dir;
  bool created = false;
};
struct CacheGroup {
  QByteArray code;
  CacheRecord *cache = nullptr;
};
struct CacheItem {
  QString file_name;
  CacheGroup *group = nullptr;
};

// dir + "/" + name; with flatten (non-null) every '/' after the first becomes
// '-'; number != -1 appends ".MF_%04d".
QByteArray cache_file_name(const char *name, const char *dir, const void *flatten, int number);
QByteArray cache_file_name_for_item(const CacheItem *item, int number);
QString cache_path(const CacheItem *item);
bool recreate_cache_dir(CacheItem *item);
bool item_code_matches(const CacheItem *item, const char *text);

// ---- names and tags
// "prefix.client_uid.hostnumber.yyyyMMddhhmmss.counter" as UTF-8.
QByteArray unique_name(const char *prefix);
char *unique_name(char *buffer65, const char *prefix); // cut to 64 characters
QString viewer_build_tag();                            // "MacViewer64-5.2.124422"

// ---- streams
// Hex text preceded by 8 bytes, one nibble each, of the hex text's length.
void write_nibble_bytes(QDataStream &stream, const QByteArray &data);
// Empty (and the stream's status set) when the length does not match the data.
QByteArray read_nibble_bytes(QDataStream &stream);

// ---- geometry
struct Vec3f {
  float x = 0, y = 0, z = 0;
};
struct PlaneOrientation {
  Vec3f row, column;
};
float distance_squared(const Vec3f &a, const Vec3f &b);
float distance(const Vec3f &a, const Vec3f &b);
float plane_normal_dot(const PlaneOrientation *a, const PlaneOrientation *b);
// Degrees, 0 to 90; 0 when a record is missing or has no normal.
float plane_normal_angle(const PlaneOrientation *a, const PlaneOrientation *b);

// ---- sleeping
void sleep_s(unsigned seconds);
void sleep_ms(unsigned milliseconds);
void sleep_us(unsigned long microseconds);

// Process-wide values of this file back to their start-up state (flags and
// disk-space values; the unique-name counters live for the process).
void reset_utilities_state();
