#pragma once

// Incremental reader of one connection's response stream: finds the end of a
// header block, then the body pieces by their framing. It keeps only bytes it
// has not yet handed out, so any split of the input into reads gives the same
// events; bytes after the end of a message stay for the next one.

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>

class QHttpResponseHeader;

class QHttpResponseReader {
public:
  // A header block (status line, lines and the blank line) above this fails.
  static constexpr int MaxHeaderBytes = 64 * 1024;
  // A chunk-size line above this fails.
  static constexpr int MaxChunkLineBytes = 1024;
  // All trailer lines of one chunked body together.
  static constexpr int MaxTrailerBytes = 64 * 1024;

  enum class Framing { None, Length, Chunked, UntilClose };
  enum class Event { NeedMore, Header, Body, End, Error };
  enum class Fault {
    None,
    HeaderTooLarge,
    NulInHeader,
    BadChunkSize,
    BadChunkEnd,
    ChunkLineTooLong,
    TrailerTooLarge,
    TruncatedHeader,
    TruncatedBody
  };

  QHttpResponseReader();

  // The framing of a final answer's body. "chunked" counts only as the final
  // transfer coding; every Content-Length line must hold the same plain
  // decimal number. False when the length cannot be read: the answer is
  // broken, never read until the close.
  static bool framingOf(const QHttpResponseHeader &resp, bool headRequest, Framing *framing,
                        qint64 *length);

  void feed(const QByteArray &data);
  void feed(const char *data, qint64 len);
  // Forgets every buffered byte and waits for a header.
  void clear();
  // Waits for a (further) header block; unread bytes stay.
  void expectHeader();
  // After Header: reads the body with this framing (length for Length only).
  void startBody(Framing framing, qint64 length = 0);

  // Advances. Header: headerText() holds the block. Body: takeBody() holds a
  // piece. End: the message is complete. Error: fault() tells why.
  Event next();

  // The header block as received, lines converted from Latin-1 up to each
  // line's first NUL, ended before the blank line.
  QString headerText() const { return m_headerText; }
  QByteArray takeBody();

  // The peer closed the connection: for a close-delimited body this is the
  // end (End); otherwise an incomplete message is an error (Error), and
  // NeedMore means no message was under way.
  Event finishOnClose();

  bool inHeader() const { return m_phase == Phase::Header; }
  bool inBody() const { return m_phase != Phase::Header && m_phase != Phase::Done; }
  // No byte of a new header has arrived yet.
  bool atMessageStart() const { return m_phase == Phase::Header && buffered() == 0; }
  Framing framing() const { return m_framing; }
  qint64 remaining() const { return m_remaining; } // Length framing
  // Body bytes of a Length body that bypassed feed (nothing buffered).
  void bodyTaken(qint64 bytes) { m_remaining -= qMin(bytes, m_remaining); }
  qint64 buffered() const { return m_buf.size() - m_pos; }
  Fault fault() const { return m_fault; }

private:
  enum class Phase {
    Header,
    Length,
    ChunkSize,
    ChunkData,
    ChunkEnd,
    Trailer,
    UntilClose,
    Done,
    Failed
  };

  // Position just past the next '\n' at or after m_pos, or -1.
  int findLineEnd(int from) const;
  void compact();
  Event fail(Fault f);
  // One step of next() in the current phase; none when it moved on to
  // another phase without an event.
  std::optional<Event> step();
  Event readHeader();
  Event readLengthBody();
  std::optional<Event> readChunkSize();
  Event readChunkData();
  std::optional<Event> readChunkEnd();
  std::optional<Event> readTrailerLine();

  QByteArray m_buf;
  int m_pos = 0;
  int m_scan = 0; // where the search for the header end resumes
  Phase m_phase = Phase::Header;
  Framing m_framing = Framing::None;
  qint64 m_remaining = 0;
  qint64 m_trailerBytes = 0;
  qint64 m_skipped = 0; // blank lines before a status line
  QString m_headerText;
  QByteArray m_body;
  Fault m_fault = Fault::None;
};
