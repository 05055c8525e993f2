/*
 * Asks a rights server over TCP which rights a user has and hands its answer to the rights module.
 * The request is a list of text lines, compressed and put behind a decimal text header; the reply
 * is framed differently, with a binary length, so it has a reader of its own. The entry points of
 * AdsRightsClient deny everything first, run one blocking queryPermissionServer() exchange and
 * deny everything again when it fails. Inside the exchange the reply passes from the socket
 * through RightsReplyReader, the bounded inflater and the line splitter to parsePermissionLines(),
 * and a failure at an earlier stage ends the query before that last step.
 */
#include "net/rights_client.h"

#include "config/permissions.h"
#include "core/config_record.h"
#include "core/gui/tolvar_core_box.h"
#include "core/local_user.h"
#include "core/system_info.h"
#include "core/version.h"
#include "net/bounded_inflate.h"
#include "net/fclient.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QMessageBox>
#include <QObject>
#include <QTcpSocket>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

int rights_server_port = 5796;
int rights_send_timeout = 5000;
int rights_reply_timeout = 10000;

namespace {
// Worked out by the compiler, so the text is fixed when this file is built.
constexpr BuildDateText kBuildDate = iso_build_date(__DATE__, __TIME__);
// iso_build_date() returns an empty text for a date it can't read, so the build stops here instead
// of sending an empty svndate line with each request.
static_assert(kBuildDate.text[0] != 0, "unexpected __DATE__ form");
} // namespace
const char *const build_date = kBuildDate.text;

// Another client installed in the rights module stays in place; the pointer is cleared only when
// it is the one from ads_rights_client().
void reset_rights_client_settings() {
  rights_server_port = 5796;
  rights_send_timeout = 5000;
  rights_reply_timeout = 10000;
  if (rightsServerClient() == ads_rights_client())
    setRightsServerClient(nullptr);
}

// The order of lines matters for group lists: the groups carry no prefix and come last, after all
// the labelled lines. GroupList sends no resolvegroups line, while SapUser and RmsUser leave out
// the domain line.
QByteArray rights_request_text(const QString &name, const QString &domain,
                               const QStringList &groups, AdsQueryMode mode) {
  QStringList lines;
  switch (mode) {
  case AdsQueryMode::SidUser:
    lines << QStringLiteral("resolvegroups:via_sid_user_in_ldap");
    break;
  case AdsQueryMode::SapUser:
    lines << QStringLiteral("resolvegroups:via_sap_user_in_ldap");
    break;
  case AdsQueryMode::RmsUser:
    lines << QStringLiteral("resolvegroups:via_rms_user_in_ldap");
    break;
  case AdsQueryMode::GroupList:
    break;
  }
  lines << QStringLiteral("name:") + name;
  if (mode == AdsQueryMode::GroupList || mode == AdsQueryMode::SidUser)
    lines << QStringLiteral("domain:") + domain;
  lines << QStringLiteral("os:") + os_name();
  lines << QStringLiteral("hostname:") + QHostInfo::localHostName();
  lines << QStringLiteral("application:Viewer") + QString::number(64);
  lines << QStringLiteral("version:") + QString::fromLatin1(loader_version);
  lines << QStringLiteral("svndate:") + QString::fromLatin1(build_date).simplified();
  lines << QStringLiteral("graphics:") + gpu_names().join(QLatin1Char(';'));
  lines << QStringLiteral("engine:") +
               (cfg::graphic_engine == 2 ? QStringLiteral("opengl") : QStringLiteral("gl"));
  if (mode == AdsQueryMode::GroupList)
    lines << groups;
  return lines.join(QLatin1Char('\n')).toLatin1();
}

// qCompress() puts the uncompressed length in 4 big-endian bytes before the zlib stream, and the
// header counts those bytes too. The precision is a minimum, not a limit: a body of 57 bytes gives
// "42;0057;", one of 12345 bytes gives "42;12345;".
QByteArray rights_request_frame(const QByteArray &text) {
  const QByteArray body = qCompress(text);
  char head[32];
  const int n = std::snprintf(head, sizeof head, "%.2d;%.4d;", 42, int(body.size()));
  return QByteArray(head, n) + body;
}

// ---- reply frame ------------------------------------------------------------

int RightsReplyReader::feed(const char *data, int size) {
  // Keeps its place between calls, so a frame may be cut anywhere, even inside the length.
  // Example: a new reader fed 0A 00 00 00 41 42 takes four bytes as length 10 and two as body,
  // returns 6 and is then missing 8.
  int used = 0;
  if (m_state == NeedLength && size > 0) {
    const int take = std::min(4 - m_headSize, size);
    std::memcpy(m_head + m_headSize, data, size_t(take));
    m_headSize += take;
    used += take;
    if (m_headSize == 4) {
      const auto *b = reinterpret_cast<const unsigned char *>(m_head);
      // Built byte by byte, so the result doesn't depend on the host's byte order; the unsigned
      // view keeps bytes from 0x80 up from being sign-extended.
      m_length = quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
      if (m_length > kMaxBody) {
        m_state = TooLong;
        return used;
      }
      m_body.reserve(int(m_length));
      // A zero length has to complete here, because the body step below runs only when more input
      // is left.
      m_state = m_length ? NeedBody : Complete;
    }
  }
  // Not an else branch: the bytes that follow the length in the same call belong to the body.
  if (m_state == NeedBody && used < size) {
    const int take = std::min(missing(), size - used);
    m_body.append(data + used, take);
    used += take;
    if (quint32(m_body.size()) == m_length)
      m_state = Complete;
  }
  return used;
}

// Complete and TooLong both give 0, which is what ends the read loops in pull() and
// queryPermissionServer().
int RightsReplyReader::missing() const {
  switch (m_state) {
  case NeedLength:
    return 4 - m_headSize;
  case NeedBody:
    return int(m_length) - m_body.size();
  default:
    return 0;
  }
}

// The body has the layout qCompress() writes: a big-endian length, then the zlib stream. Four
// bytes or fewer hold no stream at all.
QByteArray uncompress_rights_body(const QByteArray &body) {
  if (body.size() <= 4)
    return QByteArray();
  const auto *b = reinterpret_cast<const unsigned char *>(body.constData());
  const quint32 announced =
      quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | quint32(b[3]);
  if (announced > kMaxRightsText)
    return QByteArray();
  // The announced length is only a hint; the bound holds for what inflates.
  QByteArray text;
  zinflate::BoundedInflater inflater(kMaxRightsText);
  const bool ok =
      inflater.feed(body.constData() + 4, body.size() - 4, [&text](const char *data, qint64 size) {
        text.append(data, int(size));
        return true;
      });
  // Text may have been collected before a failure; it is dropped, so rights are not taken from
  // part of a reply.
  if (!ok || !inflater.finished())
    return QByteArray();
  return text;
}

// Example: "a\n\nb" gives "a" and "b". The loop runs while from equals the size too; after a
// closing line feed that last round finds an empty line and adds nothing.
QList<QByteArray> rights_reply_lines(const QByteArray &text, int *leftOut) {
  QList<QByteArray> lines;
  int skipped = 0;
  int from = 0;
  while (from <= text.size()) {
    int end = text.indexOf('\n', from);
    if (end < 0)
      end = text.size();
    if (end > from) {
      if (lines.size() < kMaxRightsLines)
        lines.append(text.mid(from, end - from));
      else
        ++skipped;
    }
    from = end + 1;
  }
  if (leftOut)
    *leftOut = skipped;
  return lines;
}

// ---- one exchange -----------------------------------------------------------

namespace {

QByteArray local8(const QString &s) { return s.toLocal8Bit(); }

// Blocks for up to fssrv_connect_timeout, so a query that falls back to the second server can wait
// that long twice.
bool connectTo(QTcpSocket &socket, const QString &server) {
  socket.connectToHost(server, static_cast<quint16>(rights_server_port), QIODevice::ReadWrite,
                       QAbstractSocket::AnyIPProtocol);
  return socket.waitForConnected(fssrv_connect_timeout);
}

// Moves what has arrived into the reader, never more than the frame needs.
void pull(QTcpSocket &socket, RightsReplyReader &reader) {
  char buffer[64 * 1024];
  while (socket.bytesAvailable() > 0 && reader.missing() > 0) {
    // The first round asks for just the 4 length bytes; once feed() knows the length, the cap
    // becomes the rest of the body.
    const qint64 want = std::min<qint64>(qint64(sizeof buffer), reader.missing());
    const qint64 n = socket.read(buffer, want);
    if (n <= 0)
      break;
    reader.feed(buffer, int(n));
  }
}

} // namespace

// Blocks the caller and may open a message box, so it belongs on the GUI thread. The lists are
// cleared ahead of every exit, including the one for a missing server name. True means a reply was
// parsed, not that it granted anything.
bool queryPermissionServer(const QString &name, const QString &domain, const QStringList &groups,
                           AdsQueryMode mode) {
  clearPermissionLists();
  if (cfg::ads_server.isEmpty())
    return false;

  const QByteArray frame = rights_request_frame(rights_request_text(name, domain, groups, mode));

  auto socket = std::make_unique<QTcpSocket>();
  // Bounds what the socket itself buffers, whatever amount the server sends; pull() empties it
  // piece by piece.
  socket->setReadBufferSize(64 * 1024);
  QString server = cfg::ads_server;
  bool connected = connectTo(*socket, server);
  if (!connected && !cfg::backup_ads_server.isEmpty()) {
    // A timed-out attempt may still be under way; abort() brings the socket back to the
    // unconnected state that a new connectToHost() needs.
    socket->abort();
    server = cfg::backup_ads_server;
    connected = connectTo(*socket, server);
  }
  const QByteArray serverText = local8(server);
  if (!connected) {
    qWarning("Permissions: ADS Connection to %s refused\n", serverText.constData());
    QMessageBox::warning(main_widget(), window_title(), QObject::tr("AD autologin failed"),
                         QMessageBox::Ok);
    return false;
  }

  socket->write(frame);
  socket->waitForBytesWritten(rights_send_timeout);

  // The reply may come in several pieces; all of it must be there within the
  // reply wait.
  QElapsedTimer clock;
  clock.start();
  RightsReplyReader reader;
  // Data may already have been buffered while the request was being written; the wait then sees no
  // new arrival, so the buffer is checked before this counts as a time-out.
  if (!socket->waitForReadyRead(rights_reply_timeout) && socket->bytesAvailable() == 0) {
    qWarning("ADS Timeout from %s\n", serverText.constData());
    return false;
  }
  pull(*socket, reader);
  while (reader.missing() > 0) {
    // One budget for the whole reply: with 10000 ms, a first piece after 4000 ms leaves 6000 ms
    // for all the rest.
    const qint64 left = rights_reply_timeout - clock.elapsed();
    if (left <= 0 || socket->state() != QAbstractSocket::ConnectedState)
      break;
    socket->waitForReadyRead(int(left));
    pull(*socket, reader);
  }

  // A frame cut short ends the query here, whatever part of its body has arrived.
  switch (reader.state()) {
  case RightsReplyReader::NeedLength:
    qWarning("Can't read 4 Byte length from %s\n", serverText.constData());
    return false;
  case RightsReplyReader::TooLong:
    qWarning("Invalid return length %u from ADS %s\n", unsigned(reader.length()),
             serverText.constData());
    return false;
  case RightsReplyReader::NeedBody:
    qWarning("Can't read %u Byte from ADS %s\n", unsigned(reader.length()), serverText.constData());
    return false;
  case RightsReplyReader::Complete:
    break;
  }

  socket->disconnectFromHost();
  // The body lives in the reader, so the connection can go before the text is unpacked and parsed.
  socket.reset();

  const QByteArray text = uncompress_rights_body(reader.body());
  // Also catches the empty text that uncompress_rights_body() returns on failure.
  if (text.size() <= 2)
    return false;
  int leftOut = 0;
  const QList<QByteArray> lines = rights_reply_lines(text, &leftOut);
  if (leftOut > 0)
    qWarning("ADS reply from %s has more than %d lines; %d left out\n", serverText.constData(),
             kMaxRightsLines, leftOut);
  parsePermissionLines(lines);
  return true;
}

// ---- entry points -----------------------------------------------------------

bool AdsRightsClient::fromLoginUser() {
  // Nothing stays granted from before while the exchange blocks. Unlike namedUserQuery(), this
  // leaves ads_login_state alone.
  setAllPermissions(false);
  const QString name = login_name();
  const bool ok = queryPermissionServer(name, QString(), QStringList(), AdsQueryMode::SidUser);
  if (!ok)
    setAllPermissions(false);
  return ok;
}

bool AdsRightsClient::fromGroupList(QStringList &groups) {
  setAllPermissions(false);
  // The caller's list is filled in place and stays filled even when the query fails.
  if (groups.isEmpty())
    groups = group_names();
  const QString name = login_name();
  const bool ok = queryPermissionServer(name, QString(), groups, AdsQueryMode::GroupList);
  if (!ok)
    setAllPermissions(false);
  return ok;
}

namespace {
// The identity is switched before the server has answered and is not switched back on failure;
// ads_login_state tells the outcomes apart, 2 for an applied reply and 1 for a failed query.
bool namedUserQuery(const QString &user, AdsQueryMode mode) {
  setAllPermissions(false);
  UserIdentity::set_users(user, QString());
  const bool ok = queryPermissionServer(user, QString(), QStringList(), mode);
  if (ok) {
    ads_login_state = 2;
  } else {
    setAllPermissions(false);
    ads_login_state = 1;
  }
  return ok;
}
} // namespace

bool AdsRightsClient::fromUser(const QString &user) {
  return namedUserQuery(user, AdsQueryMode::SapUser);
}

bool AdsRightsClient::fromRemoteSystemUser() {
  return namedUserQuery(QStringLiteral("RemoteSystemUser"), AdsQueryMode::RmsUser);
}

// Created on the first call and kept until the program exits, so the rights module can hold the
// pointer; reset_rights_client_settings() compares against this same address.
AdsRightsClient *ads_rights_client() {
  static AdsRightsClient client;
  return &client;
}

void install_rights_server_client() { setRightsServerClient(ads_rights_client()); }
