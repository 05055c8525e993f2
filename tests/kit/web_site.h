#pragma once

// A site web server for the web-client tests and the web benchmark: the test
// kit's apache2 on 127.0.0.1 with
//   /tolvar/, /ohnegl/        files behind Basic or Digest (realm "tolvar")
//   /cgi-bin/cgidbsrv         protected; echoes what it received, 403 with a
//                             "yubikey" text when the body holds "yubikey=bad"
//   /cgi-bin/admincgi         protected; echoes
//   /pacs                     protected; echoes, 403 when the new password is "reject"
//   /loadsig                  open; echoes
//   /stall                    open; sends nothing for a long time
//   /moved                    302 to /tolvar/macversion.txt
// over plain HTTP (port) and TLS: tlsPort (the certificate `tlsCert`, valid
// by default), wrongHostPort, unknownCaPort and expiredPort, all made by the
// kit's test CA (TestCa::shared()).

#include "tests/kit/real_peers.h"

#include <QByteArray>

namespace kit {

struct SiteOptions {
  quint16 tlsPort = 0;      // 0: a free port
  bool digest = false;      // Basic otherwise, for /tolvar/, the CGIs and /pacs
  bool ohneglDigest = true; // /ohnegl/ behind Digest, else as /tolvar/
  TestCa::ServerCert TestCa::*tlsCert = &TestCa::valid; // what tlsPort presents
  QByteArray extraConfig;                               // appended to the configuration
  QByteArray user = "download";
  QByteArray password = "dl-Pa55&=wort";
};

class WebSite : public Apache {
public:
  bool start(const SiteOptions &options);
};

} // namespace kit
