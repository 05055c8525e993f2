#pragma once

#include <QStringList>

// Launches the viewer detached from the cache directory (the current
// directory), with args extended by "-offline" and "-tolvarloaderinfo
// <version>" as needed. 0 when the executable exists (launched or not), -1
// when it is missing.
int start_viewer(QStringList &args);
