// Number and text readers shared by the configuration-file handlers. They
// follow the C library readers (atoi, atol, atof, scanf's %d) in what they
// accept, but always in the C locale and without undefined behaviour on
// overflow: results are clamped to the target type's range.
#pragma once

#include <QByteArray>
#include <QString>

namespace cfgtext {

bool isCSpace(char c); // blank, \t, \n, \v, \f, \r

// Leading white space, optional sign, digits; no digits give 0.
int atoiC(const char *text);
long atolC(const char *text);
// strtod in the C locale; no number gives 0.
double atofC(const char *text);
// A double truncated toward zero into an int; NaN gives 0, values beyond the
// int range the nearest end of it.
int truncateToInt(double value);

// scanf's "%d": skips white space, optional sign, at least one digit. On
// success advances p. A number beyond the int range does not parse.
bool scanInt(const char *&p, int &out);

// Bytes with white space removed at both ends.
QByteArray trimmed(const char *text);
// Trimmed bytes; false when empty, "0" or "false" (any case), else true.
bool truthText(const char *text);

} // namespace cfgtext
