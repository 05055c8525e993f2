#include "net/fclient_env.h"

#include "loader/loader_globals.h"

#include <QList>
#include <ctime>

bool fclient_only_https_allowed() { return false; }

void fclient_log_debug(const QByteArray &text) { qDebug("%s", text.constData()); }

QByteArray fclient_time_stamp() {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char buf[64];
  snprintf(buf, sizeof buf, "%.2d.%.2d.%.2d %2d:%.2d:%.2d ", t.tm_mday, t.tm_mon + 1,
           t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return QByteArray(buf);
}

namespace {
QList<QByteArray> secrets() {
  QList<QByteArray> out;
  for (const QString *s : {&https_login_password, &https_proxy_password, &https_yubikey_code}) {
    if (s->isEmpty())
      continue;
    out << s->toUtf8();
    QByteArray l1 = s->toLatin1();
    if (l1 != out.last())
      out << l1;
  }
  return out;
}
} // namespace

QByteArray fclient_redact_secrets(const QByteArray &text) {
  QByteArray out = text;
  for (const QByteArray &s : secrets())
    out.replace(s, "***");
  return out;
}

void fclient_mask_secret_bytes(QByteArray &bytes) {
  for (const QByteArray &s : secrets()) {
    for (int i = bytes.indexOf(s); i >= 0; i = bytes.indexOf(s, i + s.size()))
      memset(bytes.data() + i, '*', size_t(s.size()));
  }
}
