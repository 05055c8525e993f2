#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <atomic>

// Process-wide globals of the loader's main source. Texts that may be "null"
// are QByteArray: isNull() is the null state, 8-bit content otherwise.
extern QByteArray servername;        // current server name
extern QByteArray backup_servername; // backup name of the current archive
extern QByteArray second_servername; // second server of a "servername" line
extern QHostAddress server_address;  // resolved address of the current server
extern QString netz_name;            // effective network name
extern QByteArray server_override;   // one-archive server given by a parser
extern QString https_login_user;     // current web login
extern QString https_login_password; // never logged
extern QByteArray dicomdir_path;     // directory of a DICOMDIR given to the viewer

// Polled by file-server reads and the HTTP wait; may be set from any thread.
extern std::atomic<bool> stop_flag;
extern std::atomic<bool> pause_before_packet;
extern std::atomic<bool> pause_before_payload;

extern bool start_offline;

// Web login extras filled by the login dialog and read by the HTTP client.
extern QString https_proxy_host;
extern int https_proxy_port;
extern QString https_proxy_user;
extern QString https_proxy_password; // never logged
extern QString https_yubikey_code;   // never logged

// Gives every global above its initial value (runs before main).
void init_loader_globals();
