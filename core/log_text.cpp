// Login secrets kept out of every log: masked in formatting, in texts from
// outside and in the forms that carry them.

#include "core/log_text.h"

#include "core/loader_globals.h"

#include <QCoreApplication>
#include <QMutex>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <sys/types.h>

namespace {

// Secrets shorter than this are never replaced in a text: "***" in place of
// a short word would tell where it stood. Callers never format them.
constexpr int kMinRedactedLength = 6;

// The login secrets as last noted, for threads other than the one that owns
// the login globals.
struct SecretSnapshot {
  QMutex mutex;
  QStringList values; // longest first
};
// Built on first use, so a message logged during static initialisation already finds it.
SecretSnapshot &secretSnapshot() {
  static SecretSnapshot s;
  return s;
}

// Before the application object exists, every caller counts as the login thread.
bool onLoginThread() {
  QCoreApplication *app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
}

// The login thread refreshes the snapshot from the globals; other threads get the values last
// noted. The refresh must stay outside the lock below, because note_login_secrets takes the same
// non-recursive mutex.
QStringList loginSecrets() {
  if (onLoginThread())
    note_login_secrets();
  SecretSnapshot &snap = secretSnapshot();
  QMutexLocker lock(&snap.mutex);
  return snap.values;
}

// Every login secret in bytes replaced by "***".
void maskLiteralSecrets(QByteArray &bytes, const QList<QByteArray> &secrets) {
  // Relies on the list's order, longest first, and on the minimum length, which keeps empty
  // secrets out.
  for (const QByteArray &secret : secrets)
    bytes.replace(secret, "***");
}

// One conversion of a format with its argument.
template <typename T> QByteArray formatOne(const QByteArray &directive, T value) {
  char small[128];
  // snprintf returns the full length even when it cuts: up to 127 characters are taken from small,
  // while 200 lead to a second pass into a buffer of that size.
  int n = snprintf(small, sizeof small, directive.constData(), value);
  if (n < 0)
    return QByteArray();
  if (n < int(sizeof small))
    return QByteArray(small, n);
  // QByteArray keeps one byte beyond its size for the terminator, so writing n + 1 bytes stays
  // inside.
  QByteArray out(n, Qt::Uninitialized);
  snprintf(out.data(), size_t(n) + 1, directive.constData(), value);
  return out;
}

// One integer conversion, its argument of the type its length modifier names.
template <typename Int, typename Long, typename LongLong, typename Max, typename Size>
QByteArray formatInteger(const QByteArray &directive, int longs, char size, va_list &ap) {
  // va_arg must name the type that was really passed, or later arguments are read wrongly. The
  // list comes by reference so that the caller's position moves on.
  if (longs >= 2)
    return formatOne(directive, va_arg(ap, LongLong));
  if (longs == 1)
    return formatOne(directive, va_arg(ap, Long));
  if (size == 'j')
    return formatOne(directive, va_arg(ap, Max));
  if (size == 'z' || size == 'Z')
    return formatOne(directive, va_arg(ap, Size));
  if (size == 't')
    return formatOne(directive, va_arg(ap, ptrdiff_t));
  // h and hh values also arrive as int; the modifier left in the directive does the narrowing.
  return formatOne(directive, va_arg(ap, Int));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

// Walks the format itself and hands snprintf one directive with one argument at a time. That way
// secrets are masked in what the arguments produce, while the format's own words stay as written.
QByteArray format_log_text(const char *format, va_list args) {
  if (!format)
    return QByteArray();
  // Saved before any other call can change it, since %m has to show the caller's errno.
  const int savedErrno = errno;
  const QList<QByteArray> secrets = login_secret_bytes();
  va_list ap;
  // Works on a copy, so the caller's list stays usable. Each way out from here needs its va_end.
  va_copy(ap, args);
  QByteArray out;
  const char *p = format;
  while (*p) {
    const char *percent = strchr(p, '%');
    if (!percent) {
      out += p;
      break;
    }
    out.append(p, int(percent - p));
    p = percent + 1;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    QByteArray directive("%");
    // strchr also finds the terminating zero, so *p is tested first to stop at the end of the
    // format.
    while (*p && strchr("-+ #0'I", *p))
      directive += *p++;
    if (*p == '*') {
      // The star is replaced by its value, so snprintf needs no second argument: "%*d" with 5 and
      // 42 becomes "%5d" with 42.
      directive += QByteArray::number(va_arg(ap, int)); // a negative width is the '-' flag
      ++p;
    } else {
      while (isDigit(*p))
        directive += *p++;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        const int precision = va_arg(ap, int);
        // A negative precision counts as not given, so the dot is left out as well.
        if (precision >= 0)
          directive += '.' + QByteArray::number(precision);
        ++p;
      } else {
        // A dot without digits stays and means precision 0.
        directive += '.';
        while (isDigit(*p))
          directive += *p++;
      }
    }
    int longs = 0; // l or ll
    char size = 0; // h, hh, L, j, z, t
    for (;;) {
      if (*p == 'l') {
        ++longs;
      } else if (*p == 'q') {
        longs = 2;
      } else if (*p == 'h' || *p == 'L' || *p == 'j' || *p == 'z' || *p == 'Z' || *p == 't') {
        size = *p;
      } else {
        break;
      }
      directive += *p++;
    }
    const char conversion = *p;
    // The format ends inside a directive: the unfinished piece is dropped and the text before it
    // is kept.
    if (!conversion)
      break;
    ++p;
    directive += conversion;
    QByteArray piece;
    switch (conversion) {
    case 'd':
    case 'i':
      piece = formatInteger<int, long, long long, intmax_t, ssize_t>(directive, longs, size, ap);
      break;
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      piece = formatInteger<unsigned, unsigned long, unsigned long long, uintmax_t, size_t>(
          directive, longs, size, ap);
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      // A float is passed as double in variable arguments, so only L needs a type of its own.
      if (size == 'L')
        piece = formatOne(directive, va_arg(ap, long double));
      else
        piece = formatOne(directive, va_arg(ap, double));
      break;
    case 'c':
      if (longs)
        piece = formatOne(directive, va_arg(ap, wint_t));
      else
        piece = formatOne(directive, va_arg(ap, int));
      break;
    case 's':
      if (longs)
        piece = formatOne(directive, va_arg(ap, const wchar_t *));
      else
        piece = formatOne(directive, va_arg(ap, const char *));
      break;
    case 'p':
      piece = formatOne(directive, va_arg(ap, void *));
      break;
    // The pointer is still taken from the list, so that the arguments after it line up.
    case 'n':
      (void)va_arg(ap, void *); // a log line reports no counts back
      break;
    case 'm':
      piece = strerror(savedErrno);
      break;
    default:
      // Unknown conversion: the argument's type is unknown too, so the rest
      // of the format stays as it is.
      out += percent;
      va_end(ap);
      return out;
    }
    maskLiteralSecrets(piece, secrets);
    out += piece;
  }
  va_end(ap);
  return out;
}

// Masks before escaping, because an escaped control character inside a secret would no longer
// match. A line feed becomes \x0a; bytes from 0x80 up pass, which keeps UTF-8 text readable.
QByteArray log_text(const QByteArray &bytes) {
  QByteArray masked = bytes;
  maskLiteralSecrets(masked, login_secret_bytes());
  QByteArray out;
  out.reserve(masked.size());
  static const char hex[] = "0123456789abcdef";
  for (char ch : qAsConst(masked)) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

QByteArray log_text(const char *bytes) {
  return bytes ? log_text(QByteArray(bytes)) : QByteArrayLiteral("(null)");
}

QByteArray log_text(const QString &text) { return log_text(text.toUtf8()); }

// Reads the login globals, so it belongs on the thread that owns them. Call it after a change, so
// that other threads mask the new values.
void note_login_secrets() {
  QStringList values;
  // Drops the part after the last dash: "abcdef-123-xyz" gives "abcdef-123". Without a dash the
  // result is empty and the length test below discards it.
  const QString yubikeyTyped = https_yubikey_code.section(QLatin1Char('-'), 0, -2);
  for (const QString &secret :
       {https_yubikey_code, yubikeyTyped, https_login_password, https_proxy_password}) {
    if (secret.size() >= kMinRedactedLength && !values.contains(secret))
      values << secret;
  }
  // The longest must be replaced first: with "abcdef-123" ahead of "abcdef-123-xyz", the longer
  // one would leave "***-xyz" in the text.
  std::sort(values.begin(), values.end(),
            [](const QString &a, const QString &b) { return a.size() > b.size(); });
  SecretSnapshot &snap = secretSnapshot();
  // The list is built before locking, so other threads wait only for the assignment.
  QMutexLocker lock(&snap.mutex);
  snap.values = values;
}

// Gives each secret in the encodings a text may use. An "ü" is two bytes in UTF-8 and one in
// Latin-1; a pure ASCII secret is listed once.
QList<QByteArray> login_secret_bytes() {
  QList<QByteArray> out;
  for (const QString &s : loginSecrets()) {
    const QByteArray utf8 = s.toUtf8();
    out << utf8;
    const QByteArray latin1 = s.toLatin1();
    if (latin1 != utf8)
      out << latin1;
  }
  return out;
}

// Overwrites in place with as many asterisks as the secret has bytes, so length and offsets stay
// the same, unlike the "***" of the text functions.
void mask_secret_bytes(QByteArray &bytes) {
  for (const QByteArray &s : login_secret_bytes()) {
    for (int i = bytes.indexOf(s); i >= 0; i = bytes.indexOf(s, i + s.size()))
      memset(bytes.data() + i, '*', size_t(s.size()));
  }
}

// Goes by the form around a value, not by the known secrets, so it also masks passwords that were
// never noted. "a=1&password=xyz&b=2" becomes "a=1&password=***&b=2", and an Authorization header
// loses everything up to the line end.
QString redact_secret_forms(const QString &text) {
  static const QRegularExpression header(
      QStringLiteral("((?:Proxy-)?Authorization[ \\t]*:[ \\t]*)[^\\r\\n]*"),
      QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression query(
      QStringLiteral("((?:^|[?&;\\s])(?:[a-z]+\\+)?(?:password|passwort|passwd|new_?password|"
                     "yubikey)=)[^&\\s]*"),
      QRegularExpression::CaseInsensitiveOption);
  // Each pattern needs its word; without it the expressions are never
  // compiled, which costs more than most starts log.
  QString out = text;
  if (out.contains(QLatin1String("authorization"), Qt::CaseInsensitive))
    out.replace(header, QStringLiteral("\\1***"));
  // "passw" covers the password, passwort and passwd spellings. A word added to the pattern must
  // be let through by this test too.
  if (out.contains(QLatin1Char('=')) &&
      (out.contains(QLatin1String("passw"), Qt::CaseInsensitive) ||
       out.contains(QLatin1String("yubikey"), Qt::CaseInsensitive)))
    out.replace(query, QStringLiteral("\\1***"));
  return out;
}

// Cuts after redacting, because "***" can be longer than the value it replaces; the limit thus
// holds for the final bytes.
QByteArray redacted_cut(const QByteArray &utf8, int maxBytes) {
  return redact_secret_forms(QString::fromUtf8(utf8)).toUtf8().left(maxBytes);
}

// Clears the snapshot only. The globals stay, and the next note_login_secrets fills it again.
void forget_login_secrets() {
  SecretSnapshot &snap = secretSnapshot();
  QMutexLocker lock(&snap.mutex);
  snap.values.clear();
}
