// The error log of the HTTPS listener: handshakes that found no certificate are expected (scans,
// clients naming hosts this router has no certificate for) and are dropped; other failures are
// logged at error level, a few lines a second with a count of those left out (clients cause them
// at will).
#pragma once

#include <string_view>

#include "pkg/helpers/result.h"
#include "pkg/httpserver/httpserver.h"

namespace helmix::reqrouter {

class HelmixFastHTTPSLogger {
 public:
  // True for the errors whose lines are dropped.
  static bool Filtered(const Error& err);
  // The server's log call: "HTTPS server: %s: %v" (peer, error) unless filtered.
  void Printf(const Error& err, std::string_view peer) const;
  // The logger as the server's error log.
  httpserver::ErrorLog AsErrorLog() const;
};

}  // namespace helmix::reqrouter
