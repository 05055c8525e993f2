#pragma once

// Whole directory trees: their size, a copy, removal. None of them follows
// a symbolic link; copy_directory copies the links that stay inside the tree.
// Each works at any depth with a few descriptors open, and fails when it
// cannot open or read a level of the tree.

#include <QByteArray>
#include <QString>
#include <cstdint>

// Sum of the regular files below path; links are never followed. 0 when
// there is no path, -1 when a directory of the tree cannot be read.
int64_t directory_size(const QByteArray &path);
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
// The same, but the tree as it is: hidden files too, and every link with its
// target text, whatever it names (never followed). For a tree that must be
// able to take its old place again.
bool copy_directory_whole(const QString &source, const QString &destination);
// Removes the tree; a symbolic link is removed as a link, never followed.
bool remove_directory(const QString &directory);
// The same for a tree this user unpacked: a directory of the user's that the
// user may not list, search or empty (a read-only folder of an archive) is
// made so first. Links are never followed, so nothing outside changes.
bool remove_own_tree(const QString &directory);
