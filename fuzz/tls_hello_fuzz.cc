// The TLS listeners' first bytes: raw bytes from a client, fed to a TLS server over a
// socketpair, read until the server closes: the hello pre-reader (records, a ClientHello over
// them), the TLS state made for a whole hello, the handshake's first step and what follows.
// Whatever the bytes, the server closes once the input ends (the client sends no more).
// Seeds: ClientHellos of OpenSSL's, whole and cut.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>

#include "fuzz/discard_log.h"
#include "fuzz/socketpair.h"
#include "pkg/httpserver/httpserver.h"

namespace {

// A server context with a fresh self-signed P-256 certificate.
std::shared_ptr<boost::asio::ssl::context> ServerTLS() {
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz.example"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  if (key == nullptr || X509_sign(cert, key, EVP_sha256()) == 0 ||
      SSL_CTX_use_certificate(ctx->native_handle(), cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx->native_handle(), key) != 1) {
    std::abort();
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// One loop and one server for the whole run.
helmix::httpserver::Server& TheServer() {
  static helmix::httpserver::Server& server = [] {
    helmix::httpserver::Options o;
    o.tls = ServerTLS();
    o.handler = [](helmix::httpserver::Exchange& ex) { ex.Res().SetBody("ok"); };
    return std::ref(helmix::fuzzing::ServeForEver(std::move(o)));
  }();
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  helmix::fuzzing::SendAndRead(helmix::fuzzing::Connect(TheServer()), data, size);
  return 0;
}
