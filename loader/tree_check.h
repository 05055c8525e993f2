#pragma once

#include <QString>

namespace unpack {

// After unpacking: nothing in the tree below `root` may resolve outside it,
// only regular files, directories and links may be there, and nothing may
// stay writable for group or others (the viewer runs from here): such bits
// and setuid, setgid and sticky bits are cleared. Empty when the tree
// passes, else why not; a level that cannot be opened or read fails it.
QString checkUnpackedTree(const QString &root);

} // namespace unpack
