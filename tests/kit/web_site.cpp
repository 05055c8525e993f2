/*
 * Lays out a small site below the server's directory and then starts apache2 on it. The CGI
 * programs are shell scripts joined from shared pieces: one reads the request body, one prints
 * what arrived, and a check that refuses certain bodies can stand between them. The caller's
 * options are turned into the base class's options, and launchWith() comes last, when the files
 * are written.
 */
#include "tests/kit/web_site.h"

namespace kit {

bool WebSite::start(const SiteOptions &o) {
  addFile(QStringLiteral("index.html"), "site\n");
  QDir().mkpath(docRoot() + QStringLiteral("/tolvar"));
  QDir().mkpath(docRoot() + QStringLiteral("/ohnegl"));
  const QByteArray echo = "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                          "echo \"method=$REQUEST_METHOD\"\n"
                          "echo \"uri=$REQUEST_URI\"\n"
                          "echo \"host=$HTTP_HOST\"\n"
                          "echo \"user=$REMOTE_USER\"\n"
                          "echo \"auth=$HTTP_AUTHORIZATION\"\n"
                          "echo \"length=$CONTENT_LENGTH\"\n"
                          "echo \"body:\"\n"
                          "printf '%s' \"$body\"\n";
  // The shell's $(...) drops trailing newlines, so the echoed body lacks them.
  const QByteArray readBody =
      "#!/bin/sh\nbody=''\n"
      "if [ -n \"$CONTENT_LENGTH\" ]; then body=$(head -c \"$CONTENT_LENGTH\"); fi\n";
  // Answers 403 with `text` when the body matches the shell pattern.
  auto refusing = [&](const char *pattern, const char *text) {
    return readBody + "case \"$body\" in " + pattern +
           ") printf 'Status: 403 Forbidden\\r\\nContent-Type: text/plain\\r\\n\\r\\n" + text +
           "\\n'; exit 0;; esac\n" + echo;
  };
  // The stars decide where the text may stand: "yubikey=bad" is refused anywhere in the body,
  // "Neues+Passwort=reject" only at its end, so a value "reject2" is echoed.
  if (!writeFile(QStringLiteral("cgi-bin/cgidbsrv"), refusing("*yubikey=bad*", "yubikey invalid"),
                 true) ||
      !writeFile(QStringLiteral("cgi-bin/admincgi"), readBody + echo, true) ||
      !writeFile(QStringLiteral("cgi-bin/pacs"), refusing("*Neues+Passwort=reject", "refused"),
                 true) ||
      !writeFile(QStringLiteral("cgi-bin/loadsig"), readBody + echo, true) ||
      !writeFile(QStringLiteral("cgi-bin/stall"), "#!/bin/sh\nsleep 30\n", true))
    return false;

  Options a;
  a.digestNonceLifetimeSeconds = 300;
  a.tlsPort = o.tlsPort;
  a.tlsCert = o.tlsCert;
  a.user = o.user;
  a.password = o.password;
  // The path stays empty until at() fills it in on a copy.
  const Area login{QByteArray(), o.digest, "tolvar", "/"};
  auto at = [](Area area, const char *path) {
    area.path = path;
    return area;
  };
  Area ohnegl = at(login, "/ohnegl/");
  // Basic here needs both flags false; digest alone also turns it to Digest.
  ohnegl.digest = o.ohneglDigest || o.digest;
  a.areas = {at(login, "/tolvar/"), ohnegl, at(login, "/cgi-bin/"), at(login, "/pacs")};
  a.scripts = {{"/cgi-bin/", "cgi-bin/"},
               {"/pacs", "cgi-bin/pacs"},
               {"/loadsig", "cgi-bin/loadsig"},
               {"/stall", "cgi-bin/stall"}};
  a.extraConfig = "Redirect 302 /moved /tolvar/macversion.txt\n" + o.extraConfig;
  return launchWith(a);
}

} // namespace kit
