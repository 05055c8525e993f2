/*
 * Turns text from configuration lines into integers, doubles, byte strings and truth values. The
 * atoi-like readers share readInteger, which clamps to the caller's bounds, while scanInt rejects
 * what does not fit and moves the caller's pointer so that calls can be chained. Apart from the C
 * locale object, created once on first use, nothing is kept between calls.
 */
#include "config/config_file_text.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace cfgtext {

bool isCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

namespace {
// Reads sign and digits, saturating at [lo, hi].
long long readInteger(const char *text, long long lo, long long hi) {
  if (!text)
    return 0;
  const char *p = text;
  while (isCSpace(*p))
    ++p;
  bool negative = false;
  if (*p == '+' || *p == '-')
    negative = *p++ == '-';
  // Magnitude with a cap, so no step overflows.
  const unsigned long long cap = negative ? static_cast<unsigned long long>(-(lo + 1)) + 1
                                          : static_cast<unsigned long long>(hi);
  unsigned long long magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const unsigned digit = unsigned(*p - '0');
    // With cap 2147483647 and magnitude 214748364, digit 7 still fits, but digit 8 sets the cap,
    // which further digits cannot change.
    magnitude = magnitude > (cap - digit) / 10 ? cap : magnitude * 10 + digit;
  }
  if (!negative)
    return static_cast<long long>(magnitude);
  // The cap itself may not fit a signed long long, so lo is returned without negating.
  return magnitude == cap ? lo : -static_cast<long long>(magnitude);
}

locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  return loc;
}
} // namespace

int atoiC(const char *text) { return int(readInteger(text, INT_MIN, INT_MAX)); }

long atolC(const char *text) { return long(readInteger(text, LONG_MIN, LONG_MAX)); }

double atofC(const char *text) {
  if (!text)
    return 0.0;
  locale_t loc = cLocale();
  return loc ? strtod_l(text, nullptr, loc) : strtod(text, nullptr);
}

int truncateToInt(double value) {
  if (std::isnan(value))
    return 0;
  // Range checks come before the cast, which is undefined for values outside int.
  if (value >= 2147483647.0)
    return INT_MAX;
  if (value <= -2147483648.0)
    return INT_MIN;
  return int(value);
}

bool scanInt(const char *&p, int &out) {
  const char *q = p;
  while (isCSpace(*q))
    ++q;
  bool negative = false;
  if (*q == '+' || *q == '-')
    negative = *q++ == '-';
  if (*q < '0' || *q > '9')
    return false;
  long long value = 0;
  for (; *q >= '0' && *q <= '9'; ++q) {
    value = value * 10 + (*q - '0');
    // The limit is one above INT_MAX so that -2147483648 passes; positive 2147483648 fails below.
    if (value > 2147483648LL)
      return false;
  }
  if (negative)
    value = -value;
  if (value > INT_MAX)
    return false;
  out = int(value);
  p = q;
  return true;
}

QByteArray trimmed(const char *text) {
  if (!text)
    return QByteArray("");
  const char *b = text;
  while (isCSpace(*b))
    ++b;
  const char *e = b + strlen(b);
  while (e > b && isCSpace(e[-1]))
    --e;
  return QByteArray(b, int(e - b));
}

bool truthText(const char *text) {
  const QByteArray v = trimmed(text);
  return !(v.isEmpty() || v == "0" || v.toLower() == "false");
}

} // namespace cfgtext
