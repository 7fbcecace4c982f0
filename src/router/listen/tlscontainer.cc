/*
 * Builds TLS certificates and chooses one per connection for the listeners.
 * NewCertificateContainer turns a key pair and its settings into an OpenSSL context of its own,
 * and TLSContainer keeps those containers by domain, plus a default and a start-up one, behind a
 * read-write lock. EnableTLS makes the listeners' shared context. Its client-hello callback reads
 * the server name, asks configForClient for a container, and moves the connection onto that
 * container's context with Apply before any session is resumed. Install, ApplyRereads and the
 * legacy setters replace containers under the write lock while handshakes keep reading them.
 */
#include "src/router/listen/tlscontainer.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <mutex>
#include <shared_mutex>

#include "pkg/helpers/patterns.h"
#include "pkg/helpers/textfmt.h"
#include "pkg/httpserver/httpserver.h"

namespace helmix::reqrouter {

namespace {

// The listeners' context before a certificate is chosen; each choice then sets the chosen
// certificate's own context (certificateContainer::sessionContext).
constexpr unsigned char kSessionContext[] = "corvane-router";

void SetSessionContext(SSL_CTX* ctx) {
  // The length leaves out the string literal's trailing zero byte.
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
}

// SHA-256 of the certificate's DER form (32 bytes, the longest session ID context).
std::string CertificateDigest(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) {
    return {};
  }
  // SHA-256 gives 32 bytes; the cap keeps the value within OpenSSL's 32-byte limit for a session
  // ID context even if another length came back.
  return std::string(reinterpret_cast<const char*>(md), std::min<unsigned int>(len, 32));
}

std::string OpenSSLError() {
  // The oldest queued error is reported and the rest are cleared, so a later failure does not show
  // a stale message.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) {
    return "unknown error";
  }
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The server name of a client hello; empty when it sent none.
std::string ServerNameOf(SSL* ssl) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 0 || len < 5) {
    return {};
  }
  // The extension is a 2-byte list length, then for each entry a 1-byte name type and a 2-byte
  // name length; only the first entry is read, and it must be a host name. For example, bytes 00
  // 0E 00 00 0B followed by an 11-byte name give list 14 and n 11, and 11 + 3 <= 14 passes.
  size_t list = (size_t{p[0]} << 8) | p[1];
  if (list + 2 > len || list < 3 || p[2] != TLSEXT_NAMETYPE_host_name) {
    return {};
  }
  size_t n = (size_t{p[3]} << 8) | p[4];
  if (n + 3 > list) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(p + 5), n);
}

int ClientHello(SSL* ssl, int* alert, void* arg) {
  const auto* container = static_cast<const TLSContainer*>(arg);
  std::shared_ptr<const certificateContainer> c = container->configForClient(ServerNameOf(ssl));
  if (!c) {
    // This text is what HelmixFastHTTPSLogger::Filtered drops from the HTTPS error log.
    httpserver::SetHandshakeFailure(ssl, "tls: no certificates configured");
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (!TLSContainer::Apply(ssl, *c)) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

Result<std::shared_ptr<certificateContainer>> NewCertificateContainer(ds::KeyPair pair,
                                                                      certificateConfig config,
                                                                      ds::CertificateTLS record,
                                                                      std::string hash) {
  if (pair.chain.empty() || !pair.key) {
    return Error("tls: no certificate in key pair");
  }
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) {
    return Error("tls: " + OpenSSLError());
  }
  // The leaf is chain[0]; the remaining certificates go in as its chain.
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (size_t i = 1; i < pair.chain.size(); ++i) {
    sk_X509_push(chain, pair.chain[i].get());
  }
  int ok = SSL_CTX_use_cert_and_key(ctx.get(), pair.chain[0].get(), pair.key.get(), chain, 1);
  sk_X509_free(chain);
  if (ok != 1) {
    return Error("tls: " + OpenSSLError());
  }
  auto c = std::make_shared<certificateContainer>();
  c->sessionContext = CertificateDigest(pair.chain[0].get());
  if (c->sessionContext.empty()) {
    return Error("tls: certificate digest: " + OpenSSLError());
  }
  SSL_CTX_set_session_id_context(ctx.get(),
                                 reinterpret_cast<const unsigned char*>(c->sessionContext.data()),
                                 static_cast<unsigned int>(c->sessionContext.size()));
  if (config.cipherSuites) {
    // The suite numbers as OpenSSL's names; TLS 1.3 suites are not configurable this way.
    SSL* probe = SSL_new(ctx.get());
    for (uint16_t id : *config.cipherSuites) {
      // Suites whose first byte is 0x13 are TLS 1.3 ones, set through a separate OpenSSL call, so
      // they are skipped; numbers OpenSSL does not know are dropped without an error.
      if ((id >> 8) == 0x13) {
        continue;
      }
      const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8),
                                      static_cast<unsigned char>(id & 0xff)};
      if (const SSL_CIPHER* cipher = SSL_CIPHER_find(probe, bytes)) {
        if (!c->cipherList.empty()) {
          c->cipherList.push_back(':');
        }
        c->cipherList.append(SSL_CIPHER_get_name(cipher));
      }
    }
    SSL_free(probe);
  }
  // An empty list, from no suites or from none that OpenSSL knows, leaves OpenSSL's default
  // ciphers.
  if (!c->cipherList.empty() && SSL_CTX_set_cipher_list(ctx.get(), c->cipherList.c_str()) != 1) {
    return Error("tls: cipher suites " + c->cipherList + ": " + OpenSSLError());
  }
  // A version of 0 leaves that bound at OpenSSL's default.
  if ((config.minVersion != 0 &&
       SSL_CTX_set_min_proto_version(ctx.get(), config.minVersion) != 1) ||
      (config.maxVersion != 0 &&
       SSL_CTX_set_max_proto_version(ctx.get(), config.maxVersion) != 1)) {
    return Error(
        Sprintf("tls: versions %x-%x: %s", config.minVersion, config.maxVersion, OpenSSLError()));
  }
  // Fields are moved in only after every OpenSSL step has succeeded; an earlier return frees the
  // context through its deleter.
  c->certificate = std::move(pair);
  c->config = std::move(config);
  c->helmixCertificate = std::move(record);
  c->certificateHash = std::move(hash);
  c->tlsConfig = std::move(ctx);
  return c;
}

Result<std::shared_ptr<certificateContainer>> CertificateContainerFromRecord(
    const ds::CertificateTLS& record) {
  auto loaded = record.ToLoadableCertificate();
  if (!loaded.ok()) {
    return loaded.error();
  }
  certificateConfig config;
  config.cipherSuites = record.GetCipherSuitesAsUint16();
  config.minVersion = record.GetMinVersionAsUint16();
  config.maxVersion = record.GetMaxVersionAsUint16();
  return NewCertificateContainer(std::move(loaded->pair), std::move(config), record,
                                 std::move(loaded->digest));
}

TLSContainer::TLSContainer() = default;

TLSContainer::~TLSContainer() = default;

Status TLSContainer::SetLegacyCertificate(std::string_view cert_pem, std::string_view key_pem) {
  auto pair = ds::X509KeyPair(cert_pem, key_pem);
  if (!pair.ok()) {
    return Errorf("failed to create TLS key pair: %w", pair.error());
  }
  auto c = NewCertificateContainer(std::move(*pair), {});
  if (!c.ok()) {
    return Errorf("failed to create TLS key pair: %w", c.error());
  }
  WriteGuard lock(mu_);
  legacy_ = std::move(*c);
  return OkStatus();
}

void TLSContainer::ClearLegacyCertificate() {
  std::shared_ptr<certificateContainer> gone;
  WriteGuard lock(mu_);
  // The old container moves into `gone`, which is declared before the lock, so it is released
  // after the lock is.
  gone.swap(legacy_);
}

void TLSContainer::EnableTLS() {
  // A second call keeps the first context, so listeners already given it are unaffected.
  if (tlsConfig_) {
    return;
  }
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SetSessionContext(native);
  // The callback gets `this` as its argument, so this container must outlive every handshake on
  // the context.
  SSL_CTX_set_client_hello_cb(native, ClientHello, this);
  tlsConfig_ = std::move(ctx);
}

void TLSContainer::Install(ByName by_name, std::shared_ptr<certificateContainer> fallback) {
  WriteGuard lock(mu_);
  byName_.swap(by_name);
  default_.swap(fallback);
  // The replaced containers are released after the lock, by the locals.
}

TLSContainer::Installed TLSContainer::Current() const {
  ReadGuard lock(mu_);
  return Installed{byName_, default_};
}

void TLSContainer::ApplyRereads(std::vector<Reread> rereads) {
  WriteGuard lock(mu_);
  for (Reread& r : rereads) {
    if (r.domain.empty()) {
      // The comparison is by pointer, so a container that a deployment replaced after it was read
      // is left alone.
      if (default_ == r.read) {
        default_.swap(r.next);
      }
    } else if (auto cur = byName_.find(r.domain); cur != byName_.end() && cur->second == r.read) {
      cur->second.swap(r.next);
    }
  }
  // The replaced containers are released after the lock, with `rereads`.
}

std::shared_ptr<const certificateContainer> TLSContainer::configForClient(
    std::string_view server_name) const {
  std::string name = CanonicalDomain(server_name);
  ReadGuard lock(mu_);
  if (!name.empty()) {
    if (auto it = byName_.find(name); it != byName_.end()) {
      return it->second;
    }
    // For example, "api.example.com" falls back to "*.example.com"; a name without a dot has no
    // wildcard step, and "a.b.example.com" only matches "*.b.example.com".
    if (size_t dot = name.find('.'); dot != std::string::npos) {
      if (auto it = byName_.find("*." + name.substr(dot + 1)); it != byName_.end()) {
        return it->second;
      }
    }
  }
  if (default_) {
    return default_;
  }
  // May be null when no start-up certificate is set, which ClientHello turns into an
  // unrecognized-name alert.
  return legacy_;
}

bool TLSContainer::Apply(SSL* ssl, const certificateContainer& c) {
  // Any false return makes ClientHello fail the handshake with an internal-error alert.
  if (SSL_set_SSL_CTX(ssl, c.tlsConfig.get()) == nullptr) {
    return false;
  }
  // Before the session (ID or ticket) is looked at: one made under another certificate does
  // not match and the handshake is a full one.
  if (SSL_set_session_id_context(ssl,
                                 reinterpret_cast<const unsigned char*>(c.sessionContext.data()),
                                 static_cast<unsigned int>(c.sessionContext.size())) != 1) {
    return false;
  }
  const certificateConfig& cfg = c.config;
  if (cfg.minVersion != 0 && SSL_set_min_proto_version(ssl, cfg.minVersion) != 1) {
    return false;
  }
  if (cfg.maxVersion != 0 && SSL_set_max_proto_version(ssl, cfg.maxVersion) != 1) {
    return false;
  }
  if (!c.cipherList.empty() && SSL_set_cipher_list(ssl, c.cipherList.c_str()) != 1) {
    return false;
  }
  return true;
}

}  // namespace helmix::reqrouter
