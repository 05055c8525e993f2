#pragma once

// The Secret Service side of the credential store (libsecret). Without
// libsecret at build time every call reports "not available".

#include <QString>

namespace credstore {
namespace detail {

// A session bus is configured and its Secret Service answers.
bool secretServiceAvailable();
bool secretServiceStore(const QString &service, const QString &account, const QString &secret);
// True and *secret set when an item exists.
bool secretServiceLookup(const QString &service, const QString &account, QString *secret);
// True when no item is left.
bool secretServiceClear(const QString &service, const QString &account);

} // namespace detail
} // namespace credstore
