// Header text from a peer: response and request parsers, then the wire text.
#include "net/http/qhttp_header.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Every CR or LF on the wire belongs to a CRLF line end; no NUL at all.
void checkWire(const QString &text) {
  for (int i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c == QChar(0))
      abort();
    if (c == QLatin1Char('\r') && (i + 1 >= text.size() || text.at(i + 1) != QLatin1Char('\n')))
      abort();
    if (c == QLatin1Char('\n') && (i == 0 || text.at(i - 1) != QLatin1Char('\r')))
      abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const QString text =
      QString::fromLatin1(reinterpret_cast<const char *>(data), int(qMin<size_t>(size, 1 << 20)));

  QHttpResponseHeader resp(text);
  checkWire(resp.toString());
  (void)resp.keys();
  (void)resp.contentLength();
  (void)resp.contentType();
  QHttpResponseHeader copy;
  copy = resp;
  if (copy.values() != resp.values())
    abort();

  QHttpRequestHeader req(text);
  checkWire(req.toString());
  req.setRequest(req.method(), req.path());
  checkWire(req.toString());
  return 0;
}
