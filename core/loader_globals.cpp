/*
 * Defines the loader's shared state and resets it as a whole: a new global needs its start value
 * here and in init_loader_globals().
 */
#include "core/loader_globals.h"

QByteArray servername;
QByteArray backup_servername;
QByteArray second_servername;
QHostAddress server_address;
QString netz_name;
QByteArray server_override;
// Counts as a login only together with https_login_password; TolvarCore clears both when the
// server asks again.
QString https_login_user;
QString https_login_password;
QByteArray dicomdir_path;
std::atomic<bool> stop_flag{false};
std::atomic<bool> pause_before_packet{false};
std::atomic<bool> pause_before_payload{false};
bool start_offline = false;
QString https_proxy_host;
// TolvarCore passes the port on only when https_proxy_host is not empty.
int https_proxy_port = 0;
QString https_proxy_user;
QString https_proxy_password;
QString https_yubikey_code;

void init_loader_globals() {
  servername = QByteArray();
  backup_servername = QByteArray();
  second_servername = QByteArray();
  server_address = QHostAddress();
  netz_name.clear();
  server_override.clear();
  https_login_user.clear();
  https_login_password.clear();
  dicomdir_path = QByteArray();
  stop_flag = false;
  pause_before_packet = false;
  pause_before_payload = false;
  start_offline = false;
  https_proxy_host.clear();
  https_proxy_port = 0;
  https_proxy_user.clear();
  https_proxy_password.clear();
  https_yubikey_code.clear();
}
