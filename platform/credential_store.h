#pragma once

// Small store for secrets such as the proxy password. It uses the desktop
// session's Secret Service when one answers; otherwise the secrets live in
// this process's memory only. Nothing is ever written to a clear-text file.

#include <QString>

namespace credstore {

enum class Backend { SecretService, Memory };

// The backend in use; decided on first use (a session bus whose Secret
// Service answers, else memory).
Backend backend();
// True when stored secrets outlive the process (the Secret Service answers);
// false while they live in this process's memory only.
bool isLasting();

// Stores `secret` for (service, account). Returns true when the store took it.
bool store(const QString &service, const QString &account, const QString &secret);
// Looks the secret up; returns false when there is none (secret untouched).
bool lookup(const QString &service, const QString &account, QString *secret);
// Removes the secret; true when none is left afterwards.
bool remove(const QString &service, const QString &account);

// Forgets the in-memory secrets and the backend choice (start-up state).
void reset();

} // namespace credstore
