#pragma once

// Whether a place is one only its owner and root control: the cache, the
// viewer, the site's settings files.

#include <QString>

// True when nobody but the current user or root can change the file or
// directory path leads to, nor where it leads: walked as given, every link
// on the way belongs to the user or root and is followed, every directory
// passed belongs to them and is closed to others' writes (sticky ones such
// as /var/tmp excepted), and nobody else can write the target at all.
bool path_is_private(const QString &path);
