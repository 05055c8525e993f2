/*
 * Checks how HTTP request and response headers are read from text, edited, copied and written back
 * out. The parsing tests hand a whole header to a constructor, then compare the validity flag, the
 * start-line fields and the ordered list of pairs. Tables stream the row's name or input into the
 * failure message, so a broken row can be identified. Later tests mostly build headers through
 * setters and compare the stored pairs or the exact result of toString.
 */
#include "net/http/qhttp_header.h"

#include <gtest/gtest.h>

namespace {

using Pairs = QList<QPair<QString, QString>>;

// A header with only the base line parser, for the key-line rules alone.
struct PlainHeader : QHttpHeader {
  using QHttpHeader::QHttpHeader;
  int majorVersion() const override { return 1; }
  int minorVersion() const override { return 1; }
};

// Keeps order and duplicates; list comparison is exact, so tests also pin the spelling of keys,
// although lookups ignore case.
Pairs pairs(std::initializer_list<std::pair<const char *, const char *>> list) {
  Pairs out;
  for (const auto &p : list)
    out.append(qMakePair(QString::fromUtf8(p.first), QString::fromUtf8(p.second)));
  return out;
}

struct ParseCase {
  const char *name;
  QString text;
  bool valid;
  Pairs pairs;
};

// Parsing stops at the first bad key line and keeps the pairs before it: after "broken", A is
// still there but the well-formed B is not stored. Folded lines are trimmed and joined by one
// space. The nul row passes its length, 35, because a plain C string would end at the embedded
// zero.
TEST(HttpHeaderParse, ResponseTable) {
  // Exactly one full line long, so "K: " plus this is three characters over the limit, and a key
  // cut by three plus ": v" just fits.
  const QString huge(QHttpHeader::MaxLineLength, QLatin1Char('v'));
  const ParseCase cases[] = {
      {"crlf", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n", true, pairs({{"A", "1"}, {"B", "2"}})},
      {"bare lf", "HTTP/1.1 200 OK\nA: 1\nB: 2\n\n", true, pairs({{"A", "1"}, {"B", "2"}})},
      {"trimming", "HTTP/1.1 200 OK\r\nA:1\r\nA : 1\r\nA:   1   \r\n", true,
       pairs({{"A", "1"}, {"A", "1"}, {"A", "1"}})},
      {"folded", "HTTP/1.1 200 OK\r\nX: a\r\n\tb\r\n   c  \r\nY: z", true,
       pairs({{"X", "a b c"}, {"Y", "z"}})},
      {"empty value and key", "HTTP/1.1 200 OK\r\nE:\r\n: v", true, pairs({{"E", ""}, {"", "v"}})},
      {"value keeps later colons", "HTTP/1.1 200 OK\r\nLocation: http://h:8/x", true,
       pairs({{"Location", "http://h:8/x"}})},
      {"missing colon", "HTTP/1.1 200 OK\r\nA: 1\r\nbroken\r\nB: 2", false, pairs({{"A", "1"}})},
      {"status line is not a key line", "HTTP/1.1 200 OK: fine\r\nA: 1", true, pairs({{"A", "1"}})},
      {"nul fails the line", QString::fromLatin1("HTTP/1.1 200 OK\r\nA: 1\r\nB: x\0y\r\nC: 3", 35),
       false, pairs({{"A", "1"}})},
      {"line at bound", "HTTP/1.1 200 OK\r\n" + huge.left(QHttpHeader::MaxLineLength - 3) + ": v",
       true, Pairs{{huge.left(QHttpHeader::MaxLineLength - 3), "v"}}},
      {"line over bound", "HTTP/1.1 200 OK\r\nA: 1\r\nK: " + huge, false, pairs({{"A", "1"}})},
      {"folding over bound",
       "HTTP/1.1 200 OK\r\nK: " + huge.left(40000) + "\r\n " + huge.left(40000),
       false,
       {}},
      {"whitespace only", " \r\n\t \r\n", true, {}},
  };
  for (const auto &c : cases) {
    QHttpResponseHeader h(c.text);
    EXPECT_EQ(h.isValid(), c.valid) << c.name;
    EXPECT_EQ(h.values(), c.pairs) << c.name;
  }
}

TEST(HttpHeaderParse, BoundsOnWholeText) {
  QString many = QStringLiteral("HTTP/1.1 200 OK\r\n");
  // Starts at 1 because the status line uses up one of the MaxLines lines.
  for (int i = 1; i < QHttpHeader::MaxLines; ++i)
    many += QStringLiteral("K%1: v\r\n").arg(i);
  QHttpResponseHeader atBound(many);
  EXPECT_TRUE(atBound.isValid());
  EXPECT_EQ(atBound.values().size(), QHttpHeader::MaxLines - 1);

  QHttpResponseHeader overLines(many + "Last: v\r\n");
  EXPECT_FALSE(overLines.isValid());
  EXPECT_EQ(overLines.values().size(), QHttpHeader::MaxLines - 1);

  // The value alone fills the text limit, so the start line pushes it over. Unlike too many lines,
  // this leaves no pairs at all.
  const QString big = "HTTP/1.1 200 OK\r\nA: " + QString(QHttpHeader::MaxTextLength, 'x');
  QHttpResponseHeader overText(big);
  EXPECT_FALSE(overText.isValid());
  EXPECT_TRUE(overText.values().isEmpty());
}

TEST(HttpHeaderParse, StatusLineTable) {
  struct Case {
    QString line;
    bool valid;
    int code, major, minor;
    QString reason;
  };
  // A code of 2x0 leaves the header valid with code 0, whereas OK in that place fails it. Runs of
  // spaces shrink to one, even inside the reason. The reason may be missing, the code may not.
  const Case cases[] = {
      {"HTTP/1.1 200 OK", true, 200, 1, 1, "OK"},
      {"HTTP/1.0 404", true, 404, 1, 0, ""},
      {"  HTTP/1.1   401   Auth   needed  now ", true, 401, 1, 1, "Auth needed now"},
      {"HTTP/1.1 2x0 Odd", true, 0, 1, 1, "Odd"},
      {"HTTP/1.1 20", true, 20, 1, 1, ""},
      {QString::fromUtf8("HTTP/\u0661.1 200 OK"), true, 200, -48, 1, "OK"},
      {"HTTP/1.1 ", false, 0, 0, 0, ""},
      {"HTTP/1.1", false, 0, 0, 0, ""},
      {"HTTP/1.10 200 OK", false, 0, 0, 0, ""},
      {"HTTP/11 200 OK", false, 0, 0, 0, ""},
      {"HTTPS/1.1 200 OK", false, 0, 0, 0, ""},
      {"HTTP/1.1 OK 200", false, 0, 0, 0, ""},
      {"X: HTTP/1.1 200", false, 0, 0, 0, ""},
  };
  for (const auto &c : cases) {
    QHttpResponseHeader h(c.line + "\r\n");
    EXPECT_EQ(h.isValid(), c.valid) << c.line.toStdString();
    // The zeros in invalid rows are fillers, so fields are compared for valid rows alone.
    if (!c.valid)
      continue;
    EXPECT_EQ(h.statusCode(), c.code) << c.line.toStdString();
    EXPECT_EQ(h.majorVersion(), c.major) << c.line.toStdString();
    EXPECT_EQ(h.minorVersion(), c.minor) << c.line.toStdString();
    EXPECT_EQ(h.reasonPhrase(), c.reason) << c.line.toStdString();
  }
}

TEST(HttpHeaderParse, EmptyTextAndDefaults) {
  // The braces matter: with round brackets this line would declare a function. Parsing empty text
  // succeeds, while the default constructor below gives an invalid header.
  QHttpResponseHeader empty{QString()};
  EXPECT_TRUE(empty.isValid());
  EXPECT_EQ(empty.statusCode(), 0);
  EXPECT_EQ(empty.majorVersion(), 0);

  QHttpResponseHeader def;
  EXPECT_FALSE(def.isValid());
  EXPECT_EQ(def.statusCode(), 0);
  EXPECT_TRUE(def.reasonPhrase().isEmpty());
  QHttpRequestHeader req;
  EXPECT_FALSE(req.isValid());
  EXPECT_TRUE(req.method().isEmpty());
  EXPECT_EQ(req.majorVersion(), 0);
}

TEST(HttpHeaderParse, RequestLine) {
  QHttpRequestHeader ok("POST /cgi/x?a=b HTTP/1.0\r\nHost: h\r\n");
  EXPECT_TRUE(ok.isValid());
  EXPECT_EQ(ok.method(), "POST");
  EXPECT_EQ(ok.path(), "/cgi/x?a=b");
  EXPECT_EQ(ok.majorVersion(), 1);
  EXPECT_EQ(ok.minorVersion(), 0);
  EXPECT_EQ(ok.value("host"), "h");

  // A missing version fails the request line, but method and path stay readable, and the Host line
  // is not stored.
  QHttpRequestHeader noVersion("GET /a\r\nHost: h");
  EXPECT_FALSE(noVersion.isValid());
  EXPECT_EQ(noVersion.method(), "GET");
  EXPECT_EQ(noVersion.path(), "/a");
  EXPECT_TRUE(noVersion.values().isEmpty());

  EXPECT_FALSE(QHttpRequestHeader("GET /a HTTP/1").isValid());
  EXPECT_FALSE(QHttpRequestHeader("GET /a FTP/1.1").isValid());
}

TEST(HttpHeaderParse, BaseParserReadsLineZeroAsKeyLine) {
  // No start line is expected here, so even the first line needs a colon.
  PlainHeader h("A: 1\nB: 2");
  EXPECT_TRUE(h.isValid());
  EXPECT_EQ(h.values(), pairs({{"A", "1"}, {"B", "2"}}));
  PlainHeader bad("nocolon");
  EXPECT_FALSE(bad.isValid());
}

TEST(HttpHeaderKeys, CaseInsensitiveLookupsAndEdits) {
  QHttpResponseHeader h(200);
  h.addValue("Set-Cookie", "a=1");
  h.addValue("X-Other", "o");
  h.addValue("set-cookie", "b=2");

  EXPECT_EQ(h.value("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.allValues("Set-cookie"), QStringList({"a=1", "b=2"}));
  EXPECT_EQ(h.keys(), QStringList({"Set-Cookie", "X-Other"}));
  EXPECT_TRUE(h.hasKey("x-other"));
  EXPECT_FALSE(h.hasKey("absent"));
  EXPECT_TRUE(h.value("absent").isNull());
  EXPECT_TRUE(h.allValues("absent").isEmpty());

  // Replaces only the first match and keeps its stored spelling; b=2 further down is untouched.
  h.setValue("SET-COOKIE", "c=3");
  EXPECT_EQ(h.values(), pairs({{"Set-Cookie", "c=3"}, {"X-Other", "o"}, {"set-cookie", "b=2"}}));

  h.setValue("New", "n");
  EXPECT_EQ(h.values().last(), qMakePair(QString("New"), QString("n")));

  // Takes out the first match only, so c=3 goes and b=2 remains. removeAllValues then clears both
  // b=2 and the added d=4.
  h.removeValue("set-cookie");
  EXPECT_EQ(h.allValues("set-cookie"), QStringList({"b=2"}));
  h.addValue("SET-COOKIE", "d=4");
  h.removeAllValues("Set-Cookie");
  EXPECT_FALSE(h.hasKey("set-cookie"));
  EXPECT_EQ(h.keys(), QStringList({"X-Other", "New"}));

  h.setValues(pairs({{"Only", "1"}}));
  EXPECT_EQ(h.values(), pairs({{"Only", "1"}}));
}

TEST(HttpHeaderKeys, ContentLengthAndType) {
  // 4294967295 is the largest 32-bit value; one more gives 0, as do signs and letters. A missing
  // header also reads as 0, so hasContentLength is needed to notice it.
  struct {
    const char *value;
    uint expected;
  } const lengths[] = {{"0", 0},          {"123", 123}, {"4294967295", 4294967295u},
                       {"4294967296", 0}, {"-1", 0},    {"12abc", 0},
                       {"", 0},           {"abc", 0}};
  for (const auto &c : lengths) {
    QHttpResponseHeader h(200);
    h.addValue("Content-Length", c.value);
    EXPECT_EQ(h.contentLength(), c.expected) << c.value;
  }
  QHttpResponseHeader none(200);
  EXPECT_FALSE(none.hasContentLength());
  EXPECT_EQ(none.contentLength(), 0u);

  QHttpRequestHeader req("POST", "/");
  req.setContentLength(5);
  EXPECT_EQ(req.values(), pairs({{"content-length", "5"}}));
  // A key stored in another case is updated in place, so no second length header appears.
  req.setValues(pairs({{"Content-Length", "9"}}));
  req.setContentLength(7);
  EXPECT_EQ(req.values(), pairs({{"Content-Length", "7"}}));

  req.setContentType("text/html ; charset=utf-8");
  EXPECT_TRUE(req.hasContentType());
  EXPECT_EQ(req.contentType(), "text/html");
  req.setContentType("text/plain");
  EXPECT_EQ(req.contentType(), "text/plain");
  req.setContentType("");
  EXPECT_TRUE(req.contentType().isNull());
}

TEST(HttpHeaderWire, RequestAndResponseText) {
  QHttpRequestHeader get("GET", "/a");
  get.addValue("Connection", "Keep-Alive");
  EXPECT_EQ(get.toString(), "GET /a HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n");

  // A percent sign with digits is a placeholder to QString::arg, so substituting into text that
  // already holds the path would corrupt it.
  QHttpRequestHeader pct("GET", "/x%1%2%20y");
  EXPECT_EQ(pct.toString(), "GET /x%1%2%20y HTTP/1.1\r\n\r\n");

  QHttpResponseHeader resp(404, "Not %1 Found %5", 1, 0);
  resp.addValue("A", "b");
  EXPECT_EQ(resp.toString(), "HTTP/1.0 404 Not %1 Found %5\r\nA: b\r\n\r\n");

  // An invalid header still writes its start line and closing blank line, but not its pairs.
  resp.setValid(false);
  EXPECT_EQ(resp.toString(), "HTTP/1.0 404 Not %1 Found %5\r\n\r\n");
  EXPECT_EQ(QHttpResponseHeader().toString(), "HTTP/0.0 0 \r\n\r\n");
}

TEST(HttpHeaderWire, NoValueCanStartALine) {
  QHttpRequestHeader req("GET\r\nX", "/p\nHost: evil");
  req.addValue("A", QString::fromLatin1("v\r\nInjected: 1\0z", 16));
  req.addValue("K\r\nInjected", "2");
  req.setValue("Host", "h\n");
  const QString text = req.toString();
  // Five line ends: the request line, three pairs and the closing blank line. Equal counts of CR,
  // LF and CRLF show that neither character stands alone.
  EXPECT_EQ(text.count("\r\n"), 5) << text.toStdString();
  EXPECT_EQ(text.count('\n'), 5);
  EXPECT_EQ(text.count('\r'), 5);
  EXPECT_FALSE(text.contains(QChar(0)));
  EXPECT_FALSE(text.contains("\r\nInjected"));
  EXPECT_FALSE(text.contains("\r\nHost: evil"));

  QHttpResponseHeader resp(200, "OK\r\nSet-Cookie: x");
  // CR and LF each become one space, hence the two after OK.
  EXPECT_EQ(resp.toString(), "HTTP/1.1 200 OK  Set-Cookie: x\r\n\r\n");
}

TEST(HttpHeaderCopy, CopiesAreIndependent) {
  QHttpResponseHeader a("HTTP/1.1 301 Moved\r\nLocation: /x");
  QHttpResponseHeader b(a);
  b.setValue("Location", "/y");
  b.setStatusLine(200, "OK");
  EXPECT_EQ(a.value("location"), "/x");
  EXPECT_EQ(a.statusCode(), 301);
  EXPECT_EQ(b.value("location"), "/y");

  // The target starts out invalid, which shows that assignment carries the valid flag too.
  QHttpResponseHeader c;
  c = a;
  EXPECT_TRUE(c.isValid());
  EXPECT_EQ(c.statusCode(), 301);
  EXPECT_EQ(c.reasonPhrase(), "Moved");
  EXPECT_EQ(c.values(), a.values());

  QHttpRequestHeader r("GET", "/a");
  r.addValue("H", "1");
  QHttpRequestHeader s;
  s = r;
  r.setRequest("POST", "/b");
  EXPECT_TRUE(s.isValid());
  EXPECT_EQ(s.method(), "GET");
  EXPECT_EQ(s.path(), "/a");
  EXPECT_EQ(s.value("h"), "1");
}

TEST(HttpHeaderCopy, SetRequestKeepsPairsAndValidates) {
  QHttpRequestHeader r;
  // Pairs can be added while the header is invalid; setRequest then makes it valid without
  // clearing them.
  r.addValue("A", "1");
  EXPECT_FALSE(r.isValid());
  r.setRequest("GET", "/", 1, 1);
  EXPECT_TRUE(r.isValid());
  EXPECT_EQ(r.values(), pairs({{"A", "1"}}));
}

} // namespace
