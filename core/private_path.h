#pragma once

// Whether a place is one only its owner and root control: the cache, the
// viewer, the site's settings files.

#include <QByteArray>
#include <QString>
#include <sys/types.h>

// Why a path is not private: the entry of the walk that decided it, named by
// the physical path walked to it, with its owner and mode (type included).
struct PathRefusal {
  enum class Reason {
    None,
    OthersCanChange, // a link, folder or the target that others control
    Unreadable,      // `error` says why
    NotADirectory,   // a file where the path goes on
    TooManyLinks,
  };
  Reason reason = Reason::None;
  QByteArray entry;
  uid_t owner = 0;
  mode_t mode = 0;
  int error = 0;
};

// True when nobody but the current user or root can change the file or
// directory path leads to, nor where it leads: walked as given, every link
// on the way belongs to the user or root and is followed, every directory
// passed belongs to them and is closed to others' writes (sticky ones such
// as /var/tmp excepted), and nobody else can write the target at all. When
// false, `why` (if given) tells what stopped it.
bool path_is_private(const QString &path, PathRefusal *why = nullptr);
