// What the engine tells and takes while a body arrives: the progress it
// reports, and the room it gives a body whose length was announced.

#include <gtest/gtest.h>

#include <QBuffer>

#include "net/http/qhttp.h"
#include "tests/net/http/test_qhttp_util.h"

using qhttptest::Recorder;
using qhttptest::ScriptPeer;

namespace {

struct Progress {
  QList<int> done;
  QList<int> total;
};

// One GET of "/f" into `to` (null: the engine's own queue) against a peer
// answering 200 with these header lines and `size` bytes.
Progress fetch(const QByteArray &headers, int size, QIODevice *to, QByteArray *body = nullptr) {
  Progress p;
  ScriptPeer peer;
  EXPECT_TRUE(peer.start("expect\nsend HTTP/1.1 200 OK\\r\\n" + headers + "\\r\\n\nfill " +
                         QByteArray::number(size) + "\n"));
  QHttp http;
  http.setHost(QStringLiteral("127.0.0.1"), peer.port);
  Recorder rec(&http);
  QObject::connect(&http, &QHttp::dataReadProgress, [&p](int done, int total) {
    p.done << done;
    p.total << total;
  });
  http.get(QStringLiteral("/f"), to);
  EXPECT_TRUE(rec.waitDone(1, 20000));
  EXPECT_FALSE(rec.lastDoneError) << http.errorString().toStdString();
  if (body)
    *body = rec.body;
  return p;
}

} // namespace

TEST(QHttpBounds, ProgressTellsTheAnnouncedLengthOrNone) {
  const int size = 300000;
  struct Case {
    const char *name;
    QByteArray headers;
    bool device;
    int total;
  } cases[] = {
      {"length, device", "Content-Length: 300000\\r\\n", true, size},
      {"length, queue", "Content-Length: 300000\\r\\n", false, size},
      {"close, device", "Connection: close\\r\\n", true, 0},
      {"close, queue", "Connection: close\\r\\n", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QByteArray body;
    const Progress p = fetch(c.headers, size, c.device ? &buffer : nullptr, &body);
    EXPECT_EQ(c.device ? buffer.data() : body, QByteArray(size, 'x'));
    ASSERT_FALSE(p.done.isEmpty());
    EXPECT_EQ(p.done.last(), size);
    for (int i = 0; i < p.done.size(); ++i) {
      EXPECT_EQ(p.total[i], c.total) << "report " << i;
      if (i > 0) {
        EXPECT_GE(p.done[i], p.done[i - 1]);
      }
    }
  }
}

// A body grows in steps of four, but never past what its announced length
// still fits: a buffer of the body's size is what it ends with.
TEST(QHttpBounds, AnnouncedBodyEndsInRoomOfItsOwnSize) {
  const int size = 3000000; // past the first reserve, short of the next fourfold step
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  fetch("Content-Length: 3000000\\r\\n", size, &buffer);
  EXPECT_EQ(buffer.data().size(), size);
  EXPECT_LE(buffer.buffer().capacity(), size + 64);
}
