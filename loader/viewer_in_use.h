#pragma once

#include <QString>
#include <QStringList>
#include <sys/types.h>
#include <vector>

// Whether a running program uses a viewer tree of the cache: a tree that a
// viewer runs from is never replaced or removed under it, since it loads its
// plugins and resources from there by path long after its start.
namespace in_use {

// One look at the process list that answers for several trees at once. A
// process of this real user (this process aside) uses a tree when its
// executable or one of its mapped files lies in the tree or below it,
// deleted ones too. The executable links of all processes are read first
// (a running viewer is found there); maps only while a tree is still
// unanswered then, each process's once. A process whose link and maps this
// user may not read (one that made itself non-dumpable) is judged by its
// command line: the loader starts the viewer with its path in the tree as
// argv[0].
class Scan {
public:
  Scan() = default;
  explicit Scan(const QStringList &trees);

  // The first user of trees[i] found; 0 when there is none. -1 when the
  // process list cannot be read at all, which counts as in use: the working
  // viewer goes first.
  pid_t user(int i) const { return i >= 0 && size_t(i) < users_.size() ? users_[size_t(i)] : -1; }
  // The same by the tree's path as given; -1 for a tree this scan did not
  // look for.
  pid_t user(const QString &tree) const;
  // A process this scan did not see (one started since) that uses `tree`:
  // it closes the gap between the scan and a swap without a second scan.
  pid_t laterUser(const QString &tree) const;

private:
  QStringList trees_;
  std::vector<pid_t> users_;
  std::vector<pid_t> seen_; // sorted
};

// The first user of `tree` (see Scan::user), from a scan of its own.
pid_t firstUser(const QString &tree);

// The path of the cache's live viewer bundle.
QString liveBundle(const QString &cacheDir);

// The scan found the cache's live viewer bundle in use; then the log says
// that the update waits for that viewer to end.
bool liveViewerRuns(const Scan &scan, const QString &cacheDir);

} // namespace in_use
