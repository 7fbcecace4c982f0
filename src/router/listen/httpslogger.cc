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
  // Every client can fail its handshake as often as it likes: a few lines a second, counted.
  if (IsCancelled(err)) {
    // A connection that closed without a byte (a TCP health check) is no handshake error, and
    // must not fill the error history reported to Quorvex.
    static log::Limited closed;
    closed.Debug("HTTPS server: %s: %v", peer, err.Text());
    return;
  }
  static log::Limited failed;
  failed.Error("HTTPS server: %s: %v", peer, err.Text());
}

httpserver::ErrorLog HelmixFastHTTPSLogger::AsErrorLog() const {
  return [logger = *this](const Error& err, std::string_view peer) { logger.Printf(err, peer); };
}

}  // namespace helmix::reqrouter
