#pragma once

// The end of the process on a fatal message, with its box.

#include <QString>

// The "Kritischer Fehler" box, then abort (on the GUI thread).
void show_fatal_error(const QString &message);
