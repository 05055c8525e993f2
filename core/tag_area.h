#pragma once

// The tag area: 246 option characters and a NUL inside the executable's data.
// Untagged it holds "XTOLVAR" and 'X' fill; a tagging tool finds it by the
// 50-character marker and writes an option text over its start.
namespace tag {
constexpr int kAreaSize = 247;
constexpr int kMarkerLength = 50;
// "XTOLVAR" followed by 43 'X'.
const char *marker();
// The area of this executable. Reads go through a compiler barrier so the
// built-in 'X' fill is never folded into the code.
char *area();
bool isTagged(const char *text);
} // namespace tag
