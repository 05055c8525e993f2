#pragma once

#include <QtGlobal>
#include <functional>

class QIODevice;

// Fetching files from the site's server without knowing how it is reached.
// Every call looks at the current archive of archivList: a web archive
// (protocol 0 or 1) goes to the blocking web client, anything else (no
// current archive, protocol -1) to a fresh file-server client. Nothing is
// kept between calls: each one opens and closes its own connection.
//
// Buffers are allocated with malloc, hold a NUL after the data and are
// released by the caller with free; lengths exclude that NUL.

// Whole path, split at its last '/' for the file server. Null on failure.
char *get_remote_file_in_memory(const char *path, unsigned *length);
// dir and file; the web request path is dir "/" file. Null on failure.
char *get_remote_file_in_memory(const char *dir, const char *file, unsigned *length);
// The same for a small file of at most max_bytes. A longer one is not read to
// its end: its first max_bytes + 1 bytes come back (so the caller sees that it
// is too long) and its connection is closed; `announced`, when given, gets
// the size the server announced (-1: none). The whole transfer must end
// within kSmallFileDeadlineMs.
char *get_remote_file_in_memory(const char *dir, const char *file, unsigned *length,
                                unsigned max_bytes, qint64 *announced = nullptr);
// A version text or a signature comes in well under a second; a server that
// takes a minute for one is not going to deliver it.
constexpr int kSmallFileDeadlineMs = 60000;

// Into a local file. 0, or negative on failure.
int get_remote_file(const char *dir, const char *file, const char *local_path);

// Into an open device as the file arrives, so nothing waits in memory.
// `progress`, when given, hears the bytes received so far and the announced
// total (0 when the server announced none); on the file-server route, which
// has no event loop of its own, pending events (repaints) are handled
// between packets. What reached the device stays there on failure. 0, or
// negative on failure.
using RemoteProgress = std::function<void(qint64 received, qint64 total)>;
int get_remote_file(const char *dir, const char *file, QIODevice *to,
                    const RemoteProgress &progress = {});

// Size in bytes; negative on failure (-2: the file server has no such file).
int remote_file_size(const char *dir, const char *file);

// Brings local_path up to date with the server file. mode 0: download when
// the sizes differ; mode 2: never download (-4 when the local file is
// missing); any other mode: download only when missing. 0 when the local
// file is current or was downloaded, else the failure of the size query or
// the download.
int sync_remote_file(const char *dir, const char *file, const char *local_path, int mode);
// Path form: split at the last '/'; -1 for a null path or one without '/'.
int sync_remote_file(const char *path, const char *local_path, int mode);

// Blocks while the file server's "/raid/load" reads above max_load, reading
// it again every 10 seconds. Returns at once for a web archive; an
// unreachable server counts as load 0.
void wait_for_server_load(float max_load);
