#pragma once

// The web login dialog: login name, password, Yubikey code, HTTP proxy and
// password change. Runs on the GUI thread only (TolvarCore calls it).

#include <QString>

// Shows the dialog until the input is accepted or given up. Returns true when
// the login globals hold a confirmed login.
bool run_login_dialog(bool force);

// Service name under which the proxy password is kept in the credential store.
QString proxy_password_service();
