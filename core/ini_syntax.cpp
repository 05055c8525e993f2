/*
 * Splits INI text into logical lines and decodes the raw value of an entry. A caller can repeat
 * readIniLine(), which moves pos on, until it returns false, and give the range behind equalsPos
 * to unescapeIniValue(). Both follow quotes and backslashes on their own: the first only to find
 * where the line ends, the second to produce the text.
 */
#include "core/ini_syntax.h"

#include <QTextCodec>

namespace {

enum : char { Space = 1, Special = 2 };

// Space marks what may be skipped before a line, Special what the scan in readIniLine() has to
// stop at; line ends are both.
char traits(char c) {
  switch (c) {
  case '\t':
  case ' ':
    return Space;
  case '\n':
  case '\r':
    return Space | Special;
  case '"':
  case ';':
  case '=':
  case '\\':
    return Special;
  default:
    return 0;
  }
}

// limit protects the front of s, so that blanks which came from an escape or from quotes stay.
void chopTrailingSpaces(QString &s, int limit) {
  int n = s.size();
  while (n > limit && (s.at(n - 1) == QLatin1Char(' ') || s.at(n - 1) == QLatin1Char('\t')))
    --n;
  s.truncate(n);
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isOctalDigit(char c) { return c >= '0' && c <= '7'; }

void skipBlanks(const QByteArray &str, int &i, int to) {
  while (i < to && (str.at(i) == ' ' || str.at(i) == '\t'))
    ++i;
}

// Reads the digits of a "\x" or "\NNN" escape from i on behind those already
// in value; the character is the value's low 16 bits.
QChar numericEscape(const QByteArray &str, int &i, int to, unsigned value, bool hex) {
  // Digits are taken as long as they follow, not just two or three: \x41B is the one character
  // 0x41B. Octal \101 runs through 1, 8 and 65 and gives 'A'.
  for (; i < to; ++i) {
    const char c = str.at(i);
    if (hex ? !isHexDigit(c) : !isOctalDigit(c))
      break;
    const unsigned digit = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
    value = hex ? (value << 4) + digit : (value << 3) + digit;
  }
  return QChar(ushort(value));
}

// One escape; i stands behind its backslash. A character without a meaning
// (and an escaped line end) is dropped, as is a backslash or "\x" that ends
// the value.
void unescapeOne(const QByteArray &str, int &i, int to, QString &text) {
  static const char escapes[][2] = {{'a', '\a'}, {'b', '\b'},  {'f', '\f'}, {'n', '\n'},
                                    {'r', '\r'}, {'t', '\t'},  {'v', '\v'}, {'"', '"'},
                                    {'?', '?'},  {'\'', '\''}, {'\\', '\\'}};
  if (i >= to)
    return;
  const char ch = str.at(i++);
  for (const auto &e : escapes) {
    if (ch == e[0]) {
      text += QLatin1Char(e[1]);
      return;
    }
  }
  if (ch == 'x') {
    if (i < to && isHexDigit(str.at(i)))
      text += numericEscape(str, i, to, 0, true);
  } else if (isOctalDigit(ch)) {
    text += numericEscape(str, i, to, unsigned(ch - '0'), false);
  } else if ((ch == '\n' || ch == '\r') && i < to) {
    // A line end of two characters counts as one.
    const char ch2 = str.at(i);
    if ((ch2 == '\n' || ch2 == '\r') && ch2 != ch)
      ++i;
  }
}

// Text up to the next backslash, quote or comma, in the file's encoding.
void appendPlain(const QByteArray &str, int &i, int to, QTextCodec *codec, QString &text) {
  // Starts one behind i because the first character is taken whatever it is; a comma inside quotes
  // would otherwise stop the loop at once and i would never move.
  int j = i + 1;
  while (j < to && str.at(j) != '\\' && str.at(j) != '"' && str.at(j) != ',')
    ++j;
  if (codec)
    text += codec->toUnicode(str.constData() + i, j - i);
  else
    text += QString::fromLatin1(str.constData() + i, j - i);
  i = j;
}

} // namespace

bool readIniLine(const QByteArray &data, int &pos, int &lineStart, int &lineLen, int &equalsPos) {
  const int dataLen = data.size();
  bool inQuotes = false;
  equalsPos = -1;
  lineStart = pos;
  while (lineStart < dataLen && (traits(data.at(lineStart)) & Space))
    ++lineStart;
  int i = lineStart;
  while (i < dataLen) {
    char ch = data.at(i);
    while (!(traits(ch) & Special)) {
      if (++i == dataLen)
        goto done;
      ch = data.at(i);
    }
    ++i;
    if (ch == '=') {
      if (!inQuotes && equalsPos == -1)
        equalsPos = i - 1;
    } else if (ch == '\n' || ch == '\r') {
      // i already stands behind ch. A line end in first place is an empty line, so just the start
      // moves on; inside quotes a line end belongs to the line.
      if (i == lineStart + 1) {
        ++lineStart;
      } else if (!inQuotes) {
        --i;
        goto done;
      }
    } else if (ch == '\\') {
      // The character behind a backslash is passed over, so \" does not switch the quotes; an
      // escaped CR LF is passed over as a pair.
      if (i < dataLen) {
        const char c1 = data.at(i++);
        if (i < dataLen) {
          const char c2 = data.at(i);
          if ((c1 == '\n' && c2 == '\r') || (c1 == '\r' && c2 == '\n'))
            ++i;
        }
      }
    } else if (ch == '"') {
      inQuotes = !inQuotes;
    } else { // ';'
      // In first place ';' makes the line a comment, and the search starts afresh behind it. Later
      // it ends the line outside quotes: `a=1 ; note` yields `a=1 `, and the next call skips the
      // rest as a comment.
      if (i == lineStart + 1) {
        while (i < dataLen && (ch = data.at(i)) != '\n' && ch != '\r')
          ++i;
        while (i < dataLen && (traits(data.at(i)) & Space))
          ++i;
        lineStart = i;
      } else if (!inQuotes) {
        --i;
        goto done;
      }
    }
  }
done:
  pos = i;
  lineLen = i - lineStart;
  return lineLen > 0;
}

QStringList unescapeIniValue(const QByteArray &str, int from, int to, QTextCodec *codec) {
  QStringList list;
  QString text;
  bool inQuotes = false;
  bool quoted = false;
  int i = from;
  skipBlanks(str, i, to);
  // Length of text that chopping must keep. For `x\x20  ` it is 2 after the escape, so the two
  // plain blanks go and "x " stays.
  int chopLimit = 0;
  while (i < to) {
    const char ch = str.at(i);
    if (ch == '\\') {
      ++i;
      unescapeOne(str, i, to, text);
      chopLimit = text.size();
    } else if (ch == '"') {
      ++i;
      // Holds until the item ends, even behind the closing quote, so nothing is chopped from an
      // item that had quotes.
      quoted = true;
      inQuotes = !inQuotes;
      if (!inQuotes) {
        skipBlanks(str, i, to);
        chopLimit = text.size();
      }
    } else if (ch == ',' && !inQuotes) {
      if (!quoted)
        chopTrailingSpaces(text, chopLimit);
      list.append(text);
      text.clear();
      quoted = false;
      ++i;
      skipBlanks(str, i, to);
      chopLimit = 0;
    } else {
      appendPlain(str, i, to, codec, text);
    }
  }
  if (!quoted)
    chopTrailingSpaces(text, chopLimit);
  // Appended without a condition: an empty value gives one empty text, and `a,` gives two items,
  // the second empty.
  list.append(text);
  return list;
}
