// The listeners' HTTP server with a trivial redirect handler, for load runs against nginx
// (bench/redirect/run.sh): the Host lower-cased and the request target joined to a base URL, 302
// with Location and Cache-Control, as a redirect answer is shaped.
//   redirect_server <threads> <http port> [<https port> <cert.pem> <key.pem>]
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pkg/ds/certload.h"
#include "pkg/helpers/strings.h"
#include "pkg/httpserver/httpserver.h"
#include "src/router/listen/tlscontainer.h"

using namespace helmix;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 6) {
    std::fprintf(stderr, "usage: %s threads http-port [https-port cert key]\n", argv[0]);
    return 2;
  }
  httpserver::Loops loops(std::strtoul(argv[1], nullptr, 10));
  auto handler = [](httpserver::Exchange& ex) {
    std::string_view host = ex.Req().Header("Host").value_or("");
    thread_local std::string location;
    location.assign("http://cache1.example.net/");
    for (char c : host) {
      location.push_back(ToLowerASCII(c));
    }
    location.append(ex.Req().Target());
    httpserver::Response& r = ex.Res();
    r.SetStatus(302);
    r.SetHeader("Location", location);
    r.SetHeader("Cache-Control", "no-store");
  };
  httpserver::Options o;
  o.address = std::string("127.0.0.1:") + argv[2];
  o.handler = handler;
  auto http = httpserver::Server::Listen(o, loops);
  if (!http.ok()) {
    std::fprintf(stderr, "%s\n", http.error().Text().c_str());
    return 1;
  }
  (*http)->Serve();
  reqrouter::TLSContainer tls;
  std::unique_ptr<httpserver::Server> https;
  if (argc == 6) {
    auto cert = ds::ReadCertificateFile(argv[4]);
    auto key = ds::ReadCertificateFile(argv[5]);
    if (!cert.ok() || !key.ok() || !tls.SetLegacyCertificate(*cert, *key).ok()) {
      std::fprintf(stderr, "cannot load %s / %s\n", argv[4], argv[5]);
      return 1;
    }
    tls.EnableTLS();
    o.address = std::string("127.0.0.1:") + argv[3];
    o.tls = tls.TLSConfig();
    auto s = httpserver::Server::Listen(o, loops);
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.error().Text().c_str());
      return 1;
    }
    https = std::move(*s);
    https->Serve();
  }
  std::printf("ready\n");
  std::fflush(stdout);
  pause();
  return 0;
}
