#include "src/router/listen/httpslogger.h"

#include "pkg/log/log.h"

namespace helmix::reqrouter {

bool HelmixFastHTTPSLogger::Filtered(const Error& err) {
  std::string text = err.Text();
  return text.find("no certificates configured") != std::string::npos ||
         text.find("certificate private key (<nil>)") != std::string::npos;
}

void HelmixFastHTTPSLogger::Printf(const Error& err, std::string_view peer) const {
  if (Filtered(err)) {
    return;
  }
  if (IsCancelled(err)) {
    // A connection that closed without a byte (a TCP health check) is no handshake error, and
    // must not fill the error history reported to Quorvex.
    log::Debug("HTTPS server: %s: %v", peer, err.Text());
    return;
  }
  log::Error("HTTPS server: %s: %v", peer, err.Text());
}

httpserver::ErrorLog HelmixFastHTTPSLogger::AsErrorLog() const {
  return [logger = *this](const Error& err, std::string_view peer) { logger.Printf(err, peer); };
}

}  // namespace helmix::reqrouter
