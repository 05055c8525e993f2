// Who changes the user's own password on the current server. The layer with
// the web client installs one at start; without it the request is dropped.
#pragma once

#include <QByteArray>

class OwnPasswordChanger {
public:
  virtual ~OwnPasswordChanger() = default;
  virtual void changeOwnPassword(const QByteArray &newPassword) = 0;
};

// Installs the changer (not owned; nullptr removes it). Returns the previous one.
OwnPasswordChanger *setOwnPasswordChanger(OwnPasswordChanger *changer);

void changeOwnPassword(const QByteArray &newPassword);
