/*
 * Finds an archive server by asking over UDP and polling one socket for answers, with sleeps in
 * place of an event loop. Each new sender is acknowledged and gets a button in a dialog that stays
 * hidden during the polling. A remembered server that answers ends the search at once; otherwise a
 * single sender is taken directly, and several bring up the dialog. The sender list, the name list
 * and the button ids grow in step, so a button id leads back to its server.
 */
#include "net/search_archive.h"

#include "core/gui/tolvar_core_box.h"
#include "core/settings.h"
#include "core/sleeping.h"
#include "platform/net_interfaces.h"

#include <QButtonGroup>
#include <QDialog>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPushButton>
#include <QSet>
#include <QStringList>
#include <QUdpSocket>
#include <QVBoxLayout>
#include <QVariant>

QHostAddress search_archive_broadcast(QHostAddress::Broadcast);
int search_archive_port = 5899;

void reset_search_archive_settings() {
  search_archive_broadcast = QHostAddress(QHostAddress::Broadcast);
  search_archive_port = 5899;
}

namespace {

constexpr int kMaxAnswer = 999; // bytes read of one answer
// At 10 ms a poll this is about one second, and kMaxPolls about five; a round that reads a
// datagram counts as well but doesn't sleep.
constexpr int kMinPolls = 100;  // polls before an answer or a remembered server ends the search
constexpr int kMaxPolls = 499;  // polls of a search that hears nothing
constexpr unsigned long kPollSleepUs = 10000;

quint16 port() { return static_cast<quint16>(search_archive_port); }

void send_request(QUdpSocket &socket, const QHostAddress &to) {
  const char request = 0x05;
  socket.writeDatagram(&request, 1, to, port());
}

// The socket is dual-stack: IPv4 senders arrive as mapped addresses.
QHostAddress plain(const QHostAddress &address) {
  // Turning mapped addresses into plain IPv4 gives each server one text form for the duplicate
  // check, the button and the stored setting.
  bool ok = false;
  const quint32 v4 = address.toIPv4Address(&ok);
  return ok ? QHostAddress(v4) : address;
}

// Takes everything after the marker up to the end of the text: "netz: lab" gives "lab". Without
// the marker the name is empty.
QString network_name(const QString &buttonText) {
  static const QString marker = QStringLiteral("netz: ");
  const int at = buttonText.indexOf(marker);
  return at < 0 ? QString() : buttonText.mid(at + marker.size());
}

// Answer texts come from the network: shown as plain text.
void information(const QString &text) {
  QMessageBox box(QMessageBox::Information, window_title(), text, QMessageBox::Ok, main_widget());
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

// The user's choice among the answering servers is kept for the next start.
QString choose(QUdpSocket &socket, const QHostAddress &address, const QString &netz,
               const QString &how) {
  // The message box blocks, so the setting is written and the server told only after the user has
  // closed it.
  const QString text = address.toString();
  information(QObject::tr("Archivserver: ") + text + QLatin1Char(' ') + netz + how);
  setStartupSetting(QStringLiteral("startup_archive"), text);
  send_archiv_select(&socket, address);
  return text;
}

} // namespace

void send_archiv_select(QUdpSocket *socket, const QHostAddress &address) {
  const char selection[2] = {0x05, 0x01};
  socket->writeDatagram(selection, 2, address, port());
}

QString SearchArchive() {
  QHostAddress remembered;
  const QVariant stored = startupSetting(QStringLiteral("startup_archive"));
  if (!readsAsAbsent(stored))
    remembered.setAddress(stored.toString()); // stays null for a text that is no address
  const bool hasRemembered = !remembered.isNull();

  // Kept for comparison: poll 99 asks only broadcast addresses that have appeared since.
  const QList<QHostAddress> initial = platform::broadcastAddresses();

  QUdpSocket socket;
  // Port 0 lets the system pick a free port; requests leave from it, so answers to the sender
  // arrive there.
  socket.bind(QHostAddress(QHostAddress::Any), 0);
  send_request(socket, search_archive_broadcast);
  if (hasRemembered)
    send_request(socket, remembered);

  QDialog dialog(main_widget());
  auto *layout = new QVBoxLayout(&dialog);
  QButtonGroup group(&dialog);
  // The id of the clicked button becomes the result of dialog.exec().
  QObject::connect(&group, &QButtonGroup::idClicked, &dialog, &QDialog::done);

  QSet<QString> seen;
  QList<QHostAddress> senders;
  QStringList names;

  for (int i = 0;; ++i) {
    // An answer first read in round 250 ends the search at round 251; one read in round 5 still
    // leaves time for others until round 100.
    if (i >= kMinPolls && (i >= kMaxPolls || !senders.isEmpty() || hasRemembered))
      break;

    char buffer[kMaxAnswer + 1];
    QHostAddress from;
    qint64 n = -1;
    if (socket.hasPendingDatagrams())
      n = socket.readDatagram(buffer, kMaxAnswer, &from);
    // Covers both an empty queue and a failed read; a datagram of zero bytes gives 0 and counts as
    // an answer.
    if (n < 0) {
      sleep_us(kPollSleepUs);
      // While nobody has answered, the request is repeated: poll 99 tries new interfaces, poll 199
      // all of them. With a remembered server the search ends before the second repeat.
      if (senders.isEmpty() && (i == 99 || i == 199)) {
        for (const QHostAddress &a : platform::broadcastAddresses())
          if (i == 199 || !initial.contains(a))
            send_request(socket, a);
      }
      continue;
    }
    // At most kMaxAnswer bytes were read, so the terminator fits in the extra byte of the buffer.
    buffer[n] = '\0';
    from = plain(from);

    // Wins even when other servers answered earlier. The tolerant comparison also matches a
    // setting stored in the mapped form.
    if (hasRemembered && from.isEqual(remembered, QHostAddress::TolerantConversion)) {
      send_archiv_select(&socket, from);
      return from.toString();
    }
    const QString key = from.toString();
    // A server reached by several requests may answer each one; it gets one acknowledgement and
    // one button.
    if (seen.contains(key))
      continue;

    const char ack[2] = {0x05, 0x00};
    socket.writeDatagram(ack, 2, from, port());
    seen.insert(key);
    const QString buttonText = key + QLatin1Char('\n') + QString::fromUtf8(buffer);
    auto *button = new QPushButton(buttonText, &dialog);
    layout->addWidget(button);
    names << network_name(buttonText);
    senders << from;
    // The sender is already in the list, so ids start at 1 and leave 0 for a dialog closed without
    // a choice.
    group.addButton(button, senders.size());
  }

  if (senders.size() == 1)
    return choose(socket, senders[0], names[0], QObject::tr(" ueber SearchArchive gefunden"));

  if (senders.isEmpty()) {
    // The remembered address is returned although it did not answer, and no selection is sent to
    // it.
    if (hasRemembered)
      return remembered.toString();
    information(QObject::tr("Kein Archiv ueber SearchArchive gefunden"));
    return QString();
  }

  const int k = dialog.exec();
  if (k >= 1 && k <= senders.size())
    return choose(socket, senders[k - 1], names[k - 1], QObject::tr(" ausgewaehlt !"));
  information(QObject::tr("Unknown Network"));
  return QString();
}
