#pragma once

#include <QString>

namespace unpack {

// After unpacking: nothing in the tree may resolve outside it, nothing may
// stay writable for group or others (the viewer runs from here), and no
// setuid, setgid or sticky bit survives. Empty when the tree passes, else why.
QString checkUnpackedTree(const QString &root);

} // namespace unpack
