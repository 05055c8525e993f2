#pragma once

// Client of the rights server: one compressed request describing the user and
// the workstation over TCP, one compressed reply of rights lines, applied with
// parsePermissionLines. Each query is one blocking exchange on a new
// connection; a failed query leaves every right denied.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "config/rights_server_iface.h"

// How the server resolves the user's groups.
enum class AdsQueryMode : int {
  GroupList = 0, // the group names follow at the end of the request
  SidUser = 1,
  SapUser = 2,
  RmsUser = 3,
};

// Process-wide settings of the client.
extern int rights_server_port;   // TCP port of the rights server (5796)
extern int rights_send_timeout;  // ms, wait for the request to go out (5000)
extern int rights_reply_timeout; // ms, wait for the reply (10000)
// Puts the settings above back to their defaults and removes the client
// below from the rights module when it is installed.
void reset_rights_client_settings();

// Build date and time of this program, "2017-05-15 15:44:31".
extern const char *const build_date;

struct BuildDateText {
  char text[20] = {};
};
// The compiler's date ("May  5 2017") and time ("15:44:31") as
// "2017-05-05 15:44:31"; an empty text when the date has another form.
constexpr BuildDateText iso_build_date(const char *date, const char *time) {
  BuildDateText out;
  const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int month = 0;
  for (int m = 0; m < 12 && month == 0; ++m)
    if (date[0] == months[3 * m] && date[1] == months[3 * m + 1] && date[2] == months[3 * m + 2])
      month = m + 1;
  if (month == 0 || date[3] != ' ' || date[6] != ' ')
    return out;
  const char put[19] = {date[7],
                        date[8],
                        date[9],
                        date[10],
                        '-',
                        char('0' + month / 10),
                        char('0' + month % 10),
                        '-',
                        date[4] == ' ' ? '0' : date[4],
                        date[5],
                        ' ',
                        time[0],
                        time[1],
                        time[2],
                        time[3],
                        time[4],
                        time[5],
                        time[6],
                        time[7]};
  for (int i = 0; i < 19; ++i)
    out.text[i] = put[i];
  return out;
}

// The request lines joined by line feeds, in Latin-1.
QByteArray rights_request_text(const QString &name, const QString &domain,
                               const QStringList &groups, AdsQueryMode mode);
// "42;" + body length (at least four digits) + ";" + the compressed text.
QByteArray rights_request_frame(const QByteArray &text);

// Collects one reply frame: a 4-byte little-endian body length (at most
// kMaxBody, checked before anything is allocated) and the body.
class RightsReplyReader {
public:
  enum State { NeedLength, NeedBody, Complete, TooLong };
  static constexpr quint32 kMaxBody = 1000000;

  // Takes bytes up to the end of the frame; returns how many it took.
  int feed(const char *data, int size);
  State state() const { return m_state; }
  quint32 length() const { return m_length; } // valid from NeedBody on
  int missing() const;                        // bytes still needed for the frame
  const QByteArray &body() const { return m_body; }

private:
  State m_state = NeedLength;
  char m_head[4] = {};
  int m_headSize = 0;
  quint32 m_length = 0;
  QByteArray m_body;
};

// Largest uncompressed reply text accepted.
constexpr quint32 kMaxRightsText = 16u * 1024u * 1024u;
// The uncompressed text of a reply body; empty when the body cannot be
// uncompressed, or announces or inflates to more than kMaxRightsText.
QByteArray uncompress_rights_body(const QByteArray &body);

// Most lines of one reply that are kept; a rights table needs a few hundred.
constexpr int kMaxRightsLines = 65536;
// The non-empty lines of a reply text (empty ones mean nothing), at most
// kMaxRightsLines; *leftOut gets how many more there were.
QList<QByteArray> rights_reply_lines(const QByteArray &text, int *leftOut = nullptr);

// One exchange with ads_server (else backup_ads_server); true when a reply
// was applied.
bool queryPermissionServer(const QString &name, const QString &domain, const QStringList &groups,
                           AdsQueryMode mode);

// The client the rights module forwards its server queries to.
class AdsRightsClient : public RightsServerClient {
public:
  bool fromGroupList(QStringList &groups) override;
  bool fromUser(const QString &user) override;
  bool fromLoginUser() override;
  bool fromRemoteSystemUser() override;
};

// The one process-wide client.
AdsRightsClient *ads_rights_client();
// Installs ads_rights_client() into the rights module.
void install_rights_server_client();
