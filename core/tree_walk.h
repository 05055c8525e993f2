#pragma once

// A depth-first walk of a directory tree that holds a handful of
// descriptors whatever the depth: only the directory being walked (and the
// root) stays open. A directory is left by "..", which is taken only when it
// is the directory the walk came from (device and inode), so a tree moved
// meanwhile ends the walk instead of leading it out. Links are never
// followed. A directory's names are read whole when it is entered, so its
// entries may be removed or changed while it is walked.
//
//   TreeWalk walk;
//   if (!walk.open(path)) ...
//   for (TreeWalk::Step s; (s = walk.next()) != TreeWalk::Step::End;) {
//     if (s == TreeWalk::Step::Failed) ...          // failure(), failedPath()
//     if (s == TreeWalk::Step::Entry && S_ISDIR(walk.st().st_mode) && !walk.enter()) ...
//   }

#include "core/unique_fd.h"

#include <QByteArray>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// Changes the mode of `name` in `at` only while it is the folder or file that
// `want` (its lstat) describes, through a descriptor of it opened without
// following a link: a link or another entry swapped in for it since is left
// as it is. Needs no right to read it (a folder the user may not list).
bool chmodSame(int at, const char *name, const struct stat &want, mode_t mode);

// Gives `name` in `at`, a folder or file of this user, its owner's write
// permission when it lacks it, through chmodSame (never through a link);
// every other bit stays. True when it has that permission now; false when it
// cannot be looked at, is a link or another user's, or its mode cannot change.
bool giveOwnerWrite(int at, const char *name);

class TreeWalk {
public:
  enum class Step {
    Entry,  // name() in dir(), with its lstat; a directory is walked only after enter()
    Leave,  // the directory name() in dir() has been walked; st() is its own
    End,    // the whole tree has been walked
    Failed, // the walk cannot go on: failure() and failedPath() say where
  };
  enum class Failure {
    None,
    Directory, // a directory could not be opened, listed or left
    Entry,     // an entry could not be looked at
  };
  // Where a link's target leads when resolved inside the tree only.
  enum class Link {
    Inside,     // to an entry of the tree; every step stayed inside
    Nowhere,    // into the tree, but to nothing (missing, a loop, through a file)
    Outside,    // out of the tree (absolute, or above the root)
    Unreadable, // a step could not be looked at
  };

  // Walks below the directory `root`, never through a link; false (errno
  // set) when it cannot be opened and listed.
  bool open(const QByteArray &root);
  // The same for a directory opened already.
  bool open(UniqueFd root);

  Step next();
  // Enters the directory that the last Entry named; false (the walk has
  // failed) when it cannot be opened and listed as that same directory.
  bool enter();

  // The directory that holds name().
  int dir() const { return cur_.get(); }
  const QByteArray &name() const { return name_; }
  const struct stat &st() const { return st_; }
  // The level of dir(): 0 for the root.
  int depth() const { return int(frames_.size()) - 1; }
  // name() below the root, "a/b/name".
  QByteArray path() const;

  Failure failure() const { return failure_; }
  // Below the root, "" for the root itself.
  QByteArray failedPath() const { return failedPath_; }

  // Resolves `target`, the text of a link in dir(), as the system would,
  // step by step through the tree's own entries and links, and tells
  // whether it stays inside.
  Link resolve(const QByteArray &target) const;

private:
  struct Frame {
    QByteArray name;   // in the parent
    struct stat st {}; // its own, from when it was entered
    int pathSize = 0;  // of dirPath_ when it was entered
    std::vector<QByteArray> names;
    size_t next = 0;
  };
  bool begin(UniqueFd root);
  bool fail(Failure failure, const QByteArray &path);
  // Opens the parent of the current directory and checks it is the one the
  // walk came from.
  UniqueFd parent() const;

  UniqueFd root_, cur_;
  std::vector<Frame> frames_;
  QByteArray dirPath_; // of dir(), below the root
  QByteArray name_;
  struct stat st_ {};
  bool entered_ = false; // the last Entry may be entered
  Failure failure_ = Failure::None;
  QByteArray failedPath_;
};
