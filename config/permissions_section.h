// Lines of the [PERMISSIONS] section: single rights, the permission system
// and the tenant blacklist.
#pragma once

// One "key=value" line; unknown keys and lines without '=' are ignored.
// A permission system outside 0..11 ends the program.
void applyPermissionLine(const char *line);
