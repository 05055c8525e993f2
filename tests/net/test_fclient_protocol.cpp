/*
 * Checks the byte layouts of the wire helpers and what they return for input that is too long, cut
 * short or wrong. The helpers are mostly plain functions fed a literal buffer and an explicit
 * size, so a case can end a reply at any byte. GetAssembler is the one that keeps state: start
 * takes the announced total and the first two data bytes, data adds the packets that follow, and
 * take hands over the buffer only once everything has arrived.
 */
#include "net/fssrv_protocol.h"

#include <gtest/gtest.h>
#include <malloc.h>

using namespace fssrv;

namespace {
QByteArray bytes(std::initializer_list<int> b) {
  QByteArray out;
  for (int v : b)
    out += char(v);
  return out;
}
} // namespace

TEST(FssrvWire, PacketFramingAndRequests) {
  // The length goes first in two bytes, low byte first, and does not count the zero that pads an
  // odd payload: five bytes make 2 + 5 + 1 = 8.
  EXPECT_EQ(framePacket("abcde", 5), bytes({5, 0, 'a', 'b', 'c', 'd', 'e', 0}));
  EXPECT_EQ(framePacket("", 0), bytes({0, 0}));
  // The limit of 30000 covers the whole packet. 2 + 29998 just fits; 29999 would need 30002 with
  // its pad byte, so the result is empty.
  EXPECT_EQ(framePacket(QByteArray(29998, 'x').constData(), 29998).size(), 30000);
  EXPECT_TRUE(framePacket(QByteArray(29999, 'x').constData(), 29999).isEmpty());

  // padded is the length rounded up to even, or -1 if out of range; payload is the same pair as a
  // signed 16-bit value, unchecked. 0x7531 is 30001: padded refuses it, payload still reports it.
  struct Len {
    int lo, hi, padded, payload;
  } lens[] = {{5, 0, 6, 5},
              {0, 0, 0, 0},
              {0x30, 0x75, 30000, 30000},
              {0x31, 0x75, -1, 30001},
              {0xff, 0xff, -1, -1},
              {0x00, 0x80, -1, -32768}};
  for (const Len &l : lens) {
    EXPECT_EQ(paddedLength(uint8_t(l.lo), uint8_t(l.hi)), l.padded) << l.lo << "," << l.hi;
    EXPECT_EQ(payloadLength(uint8_t(l.lo), uint8_t(l.hi)), l.payload);
  }

  EXPECT_EQ(requestPayload(FssrvCommand::GetFile, "", ""), bytes({0x93, 0x01, 0, 0}));
  // Both strings are sent with their NUL, and a null pointer counts as an empty string, which
  // leaves a single zero byte.
  EXPECT_EQ(requestPayload(FssrvCommand::Ping, "/tmp/blubb", nullptr),
            bytes({0x9a, 0x02}) + QByteArray("/tmp/blubb", 11) + bytes({0}));
  // 2 command bytes + 997 + 1 reach the limit of 1000 exactly; one more character gives an empty
  // result.
  EXPECT_EQ(requestPayload(FssrvCommand::FileSize, QByteArray(996, 'a').constData(), "").size(),
            1000);
  EXPECT_TRUE(
      requestPayload(FssrvCommand::FileSize, QByteArray(997, 'a').constData(), "").isEmpty());

  const QByteArray block = dataBlockPayload(QByteArray(8190, 'z').constData(), 8190);
  // Bytes 2 to 5 hold the block size, low byte first: 0x1ffe is 8190.
  EXPECT_EQ(block.left(6), bytes({0x31, 0x01, 0xfe, 0x1f, 0, 0}));
  EXPECT_EQ(block.size(), 8196);
  EXPECT_TRUE(dataBlockPayload("z", 0).isEmpty());
  EXPECT_TRUE(dataBlockPayload(QByteArray(8191, 'z').constData(), 8191).isEmpty());
}

TEST(FssrvWire, FirstReplyAndDataPackets) {
  // Two status bytes, the total in four bytes, then the first two data bytes, which start expects
  // separately.
  FirstReply r = parseFirstReply(bytes({0, 0, 5, 0, 0, 0, 'a', 'b'}).constData(), 8);
  EXPECT_EQ(r.kind, FirstReply::Ok);
  EXPECT_EQ(r.total, 5u);
  const QByteArray err = bytes({1, 0, 0}) + "no such file";
  r = parseFirstReply(err.constData(), err.size());
  EXPECT_EQ(r.kind, FirstReply::ErrorText);
  EXPECT_EQ(r.errorText, QByteArray("no such file"));
  EXPECT_EQ(parseFirstReply(bytes({0, 7, 5, 0, 0, 0, 'a', 'b'}).constData(), 8).kind,
            FirstReply::BadStatus);
  EXPECT_EQ(parseFirstReply("ab", 2).errorText, QByteArray());

  // A packet shorter than its status pair is broken, never a negative copy.
  EXPECT_EQ(dataPacketBytes("\0", 1, 0, 10), -1);
  EXPECT_EQ(dataPacketBytes("", 0, 0, 10), -1);
  EXPECT_EQ(dataPacketBytes("\x01\x00x", 3, 0, 10), -1);
  EXPECT_EQ(dataPacketBytes(QByteArray("\0\0xyz", 5).constData(), 5, 7, 10), 3);
  EXPECT_EQ(dataPacketBytes(QByteArray("\0\0xyz", 5).constData(), 5, 8, 10), -1); // past total
}

TEST(FssrvWire, AssemblerGrowsWithTheDataNotWithTheAnnouncedTotal) {
  GetAssembler a;
  const size_t before = mallinfo2().hblkhd;
  ASSERT_EQ(a.start(1900000000u, "ab"), GetAssembler::More);
  const QByteArray packet = QByteArray(2, '\0') + QByteArray(29996, 'q');
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(a.data(packet.constData(), packet.size()), GetAssembler::More);
  // About 1.2 MB has been stored by now. A buffer sized from the announced 1.9 GB would show up in
  // hblkhd, which counts mmapped blocks.
  EXPECT_LT(mallinfo2().hblkhd - before, size_t(16 << 20));
  EXPECT_EQ(a.received(), 2 + 40 * 29996);
  EXPECT_EQ(a.take(), nullptr); // incomplete

  GetAssembler b;
  EXPECT_EQ(b.start(0, "ab"), GetAssembler::Fail);
  EXPECT_EQ(b.start(2000000001u, "ab"), GetAssembler::Fail);
  ASSERT_EQ(b.start(1, "Zq"), GetAssembler::Done); // one byte: the pad byte is not data
  // The caller owns the buffer and releases it with free; a NUL follows the data.
  char *p = b.take();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(QByteArray(p, 2), QByteArray("Z\0", 2));
  free(p);

  GetAssembler c;
  ASSERT_EQ(c.start(5, "ab"), GetAssembler::More);
  EXPECT_EQ(c.data(QByteArray("\0\0cdef", 6).constData(), 6), GetAssembler::Fail); // 1 too many
}

TEST(FssrvWire, ListRepliesStayInsideTheirBuffer) {
  // The header is a count in four bytes and a type in two, 1 for names. On -1 the names read
  // before the error stay in the list.
  struct Case {
    const char *name;
    QByteArray reply;
    int result;
    QStringList names;
  } cases[] = {
      {"two names",
       bytes({2, 0, 0, 0, 1, 0}) + QByteArray("a\0b\xc3\xbc\0", 6),
       0,
       {"a", QString::fromUtf8("b\xc3\xbc")}},
      {"empty list", bytes({0, 0, 0, 0, 1, 0}), 0, {}},
      {"count 3, two names", bytes({3, 0, 0, 0, 1, 0}) + QByteArray("a\0b\0", 4), -1, {"a", "b"}},
      {"last name unterminated", bytes({2, 0, 0, 0, 1, 0}) + QByteArray("a\0bcd", 5), -1, {"a"}},
      {"wrong type", bytes({1, 0, 0, 0, 3, 0}) + QByteArray("a\0", 2), -1, {}},
      {"short header", bytes({1, 0, 0, 0, 1}), -1, {}},
  };
  for (const Case &c : cases) {
    QStringList list;
    // Bytes after the reply must never be read: a NUL-free tail follows.
    const QByteArray buf = c.reply + QByteArray(32, 'X');
    EXPECT_EQ(parseListNames(buf.constData(), c.reply.size(), list), c.result) << c.name;
    EXPECT_EQ(list, c.names) << c.name;
  }

  // A row is the name with its NUL, a four-byte number, one byte, a second four-byte number and
  // one more byte. A row that is cut short adds no entry.
  const QByteArray row =
      QByteArray("f1\0", 3) + bytes({0x10, 0, 0, 0, 'f', 0xff, 0xff, 0xff, 0xff, 0});
  QList<FssrvEntry> entries;
  QByteArray reply = bytes({1, 0, 0, 0, 3, 0}) + row;
  ASSERT_EQ(parseListEntries(reply.constData(), reply.size(), entries), 0);
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0].name, QString("f1"));
  EXPECT_EQ(entries[0].number1, 16);
  EXPECT_EQ(entries[0].number2, -1);
  entries.clear();
  reply.chop(1); // the row's last byte is missing
  EXPECT_EQ(parseListEntries(reply.constData(), reply.size(), entries), -1);
  EXPECT_TRUE(entries.isEmpty());
}

TEST(FssrvWire, EchoAndStatusReplies) {
  EXPECT_TRUE(checkPutReply(QByteArray("\0\0abc\0", 6).constData(), 6, "abc", false));
  EXPECT_FALSE(checkPutReply(QByteArray("\0\0abc\0", 6).constData(), 6, "abd", false));
  EXPECT_FALSE(checkPutReply(QByteArray("\0\0abc", 5).constData(), 5, "abc", false));
  EXPECT_FALSE(checkPutReply(QByteArray("\x01\0abc\0", 6).constData(), 6, "abc", false));
  // With the last argument true, a bare zero status is enough and the name is not compared.
  EXPECT_TRUE(checkPutReply(QByteArray("\0\0", 2).constData(), 2, "ABCDEF", true));
  EXPECT_TRUE(checkAck("\0\0", 2));
  EXPECT_FALSE(checkAck("\0\0\0", 3));
  EXPECT_FALSE(checkAck("\0\x01", 2));

  const QByteArray echo("\0\0name\0", 7);
  EXPECT_TRUE(checkNameEcho(echo.constData(), 7, "name"));
  // The echo must end inside the reply even when the bytes after it would match.
  const QByteArray cut = QByteArray("\0\0name\0", 7);
  EXPECT_FALSE(checkNameEcho(cut.constData(), 6, "name"));
  EXPECT_FALSE(checkNameEcho(echo.constData(), 7, "nam"));

  // The size sits at offset 10, low byte first: 0x3039 is 12345. All bits set gives -2, which
  // stays distinct from -1 for a short reply.
  EXPECT_EQ(parseFileSize(QByteArray(10, 0).append(bytes({0x39, 0x30, 0, 0})).constData(), 14),
            12345);
  EXPECT_EQ(
      parseFileSize(QByteArray(10, 0).append(bytes({0xff, 0xff, 0xff, 0xff})).constData(), 14), -2);
  EXPECT_EQ(parseFileSize(QByteArray(13, 0).constData(), 13), -1);

  const QByteArray cgi = "Content-type: text/html\n\nA|Content-type: text/html\n\nB";
  EXPECT_EQ(stripCgiMarker(cgi.constData(), cgi.size()), QByteArray("A|B"));

  QByteArray dir, name;
  EXPECT_TRUE(splitPath("/raid/load/viewer.tar", dir, name));
  EXPECT_EQ(dir, QByteArray("/raid/load"));
  EXPECT_EQ(name, QByteArray("viewer.tar"));
  EXPECT_FALSE(splitPath("noslash", dir, name));
  EXPECT_FALSE(splitPath((QByteArray(199, 'a') + "/b").constData(), dir, name)); // cut at 199
}
