/*
 * Builds names that tell one moment and one host from another, and the tag that describes this
 * build. Both unique_name overloads go through makeUniqueName, each with its own static state, so
 * the host number is kept between calls and the counter runs on.
 */
#include "core/unique_name.h"

#include "core/config_record.h"
#include "core/local_addresses.h"
#include "core/system_info.h"
#include "core/version.h"

#include <QDateTime>

#include <cstring>

namespace {
struct UniqueState {
  quint32 host = 0;
  quint16 counter = 0;
};

QByteArray makeUniqueName(UniqueState &st, const char *prefix) {
  // 0 stands for "not asked yet"; a host number of 0 would be asked for again on the next call.
  if (st.host == 0)
    st.host = host_number();
  const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
  QByteArray s =
      QString::asprintf("%s.%s.%u.%s.%u", prefix ? prefix : "", cfg::client_uid.constData(),
                        st.host, qPrintable(now), unsigned(st.counter))
          .toUtf8();
  // The timestamp has whole seconds only, so the counter keeps apart the names made within one
  // second.
  ++st.counter; // wraps at 65536
  return s;
}
} // namespace

QByteArray unique_name(const char *prefix) {
  static UniqueState st;
  return makeUniqueName(st, prefix);
}

char *unique_name(char *buffer65, const char *prefix) {
  static UniqueState st;
  // The cut leaves room for the NUL, so buffer65 must hold 65 bytes.
  QByteArray s = makeUniqueName(st, prefix).left(64);
  std::memcpy(buffer65, s.constData(), size_t(s.size()));
  buffer65[s.size()] = '\0';
  return buffer65;
}

QString viewer_build_tag() {
  QString t = QStringLiteral("MacViewer");
  if (os_bits() == 64)
    t += QStringLiteral("64-");
  else if (process_bits() == 64)
    t += QStringLiteral("32!64-");
  else
    t += QStringLiteral("32-");
  return t + QString::fromLatin1(loader_version);
}
