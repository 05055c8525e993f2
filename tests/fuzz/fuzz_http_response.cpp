// Response reader fed with arbitrary bytes. The first input byte picks a
// read size; the same stream is read whole and in pieces of that size, and
// both must give the same headers, body and end.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

#include "net/http/qhttp_header.h"
#include "net/http/qhttp_reader.h"

namespace {

using Reader = QHttpResponseReader;

struct Outcome {
  QStringList headers;
  QByteArray body;
  int ends = 0;
  int fault = 0;
  bool operator==(const Outcome &o) const {
    return headers == o.headers && body == o.body && ends == o.ends && fault == o.fault;
  }
};

// Reads like the engine: interim answers skipped, framing from the header.
bool drain(Reader &r, Outcome &out, bool head) {
  for (;;) {
    switch (r.next()) {
    case Reader::Event::NeedMore:
      return true;
    case Reader::Event::Header: {
      const QHttpResponseHeader resp(r.headerText());
      out.headers << r.headerText();
      if (!resp.isValid()) {
        out.fault = 100;
        return false;
      }
      const int status = resp.statusCode();
      if (status >= 100 && status < 200 && status != 101) {
        r.expectHeader();
        break;
      }
      Reader::Framing framing;
      qint64 length = 0;
      if (!Reader::framingOf(resp, head, &framing, &length)) {
        out.fault = 101;
        return false;
      }
      r.startBody(framing, length);
      break;
    }
    case Reader::Event::Body: {
      const QByteArray piece = r.takeBody();
      if (piece.isEmpty())
        std::abort(); // a body event always carries bytes
      out.body += piece;
      if (out.body.size() > (1 << 22))
        return false;
      break;
    }
    case Reader::Event::End:
      ++out.ends;
      r.expectHeader();
      break;
    case Reader::Event::Error:
      out.fault = 1 + int(r.fault());
      return false;
    }
  }
}

Outcome run(const QByteArray &input, int piece, bool head) {
  Reader r;
  Outcome out;
  for (int i = 0; i < input.size(); i += piece) {
    r.feed(input.mid(i, piece));
    if (!drain(r, out, head))
      return out;
  }
  for (;;) {
    const Reader::Event ev = r.finishOnClose();
    if (ev == Reader::Event::Body) {
      out.body += r.takeBody();
      continue;
    }
    if (ev == Reader::Event::End)
      ++out.ends;
    else if (ev == Reader::Event::Error)
      out.fault = 1 + int(r.fault());
    break;
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 256 * 1024)
    return 0;
  const int piece = 1 + (data[0] & 0x3f);
  const bool head = (data[0] & 0x40) != 0;
  const QByteArray input(reinterpret_cast<const char *>(data + 1), int(size - 1));
  const Outcome whole = run(input, qMax(1, input.size()), head);
  const Outcome split = run(input, piece, head);
  if (!(whole == split))
    std::abort();
  return 0;
}
