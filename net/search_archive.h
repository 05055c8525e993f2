#pragma once

// Finding an archive server on the local network over UDP: a one-byte request
// goes out as a broadcast, the servers that answer are collected for a few
// seconds, the user picks one when several answer, and the choice is
// remembered in the settings ("startup_archive").

#include <QHostAddress>
#include <QString>

class QUdpSocket;

// Process-wide discovery settings.
extern QHostAddress search_archive_broadcast; // first request target (255.255.255.255)
extern int search_archive_port;               // UDP port of the archive servers (5899)
// Puts the two settings above back to their defaults.
void reset_search_archive_settings();

// Blocks for up to about five seconds. Returns the chosen server's address
// text, or an empty text when none was found.
QString SearchArchive();

// Sends the selection 0x05 0x01 from socket to address, port search_archive_port.
void send_archiv_select(QUdpSocket *socket, const QHostAddress &address);
