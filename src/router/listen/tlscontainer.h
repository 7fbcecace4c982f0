// The TLS container: the certificates of the DNS-over-TLS, HTTPS and management listeners, one
// per server name, a default one and the start-up one, chosen per connection while the client
// hello is read. Made by RouterMain; deployments and the certificate check change it under its
// write lock.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ds/certificate.h"
#include "pkg/ds/certload.h"
#include "pkg/helpers/result.h"
#include "pkg/helpers/rwlock.h"
#include "pkg/helpers/thread_annotations.h"

namespace boost::asio::ssl {
class context;
}

namespace helmix::reqrouter {

// The settings a certificate record carries for its connections. 0 versions and no suites leave
// OpenSSL's defaults; OpenSSL's default security level stays in force whatever is asked (a
// minimum of TLS 1.1 still negotiates TLS 1.2 at least).
struct certificateConfig {
  std::optional<std::vector<uint16_t>> cipherSuites;  // TLS 1.2 suite numbers; others ignored
  uint16_t minVersion = 0;                            // 0x0301 ... 0x0304
  uint16_t maxVersion = 0;
};

// One certificate with its settings and the OpenSSL context that serves it.
struct certificateContainer {
  ds::KeyPair certificate;
  certificateConfig config;
  ds::CertificateTLS helmixCertificate;  // empty for the start-up certificate
  std::string certificateHash;
  std::shared_ptr<SSL_CTX> tlsConfig;  // the key pair alone
  std::string cipherList;              // config.cipherSuites as OpenSSL names, "" for defaults
  // The session ID context of connections that chose this container: the SHA-256 of its leaf
  // certificate, so that a session (a TLS 1.3 ticket too) resumes only under the certificate
  // it was made with and the choice by server name cannot be bypassed.
  std::string sessionContext;
};

// A container for `pair` with `config`; fails when OpenSSL refuses the pair or the settings.
Result<std::shared_ptr<certificateContainer>> NewCertificateContainer(
    ds::KeyPair pair, certificateConfig config, ds::CertificateTLS record = {},
    std::string hash = {});

// A container for a certificate record: its material (ToLoadableCertificate) with the record's
// suites and versions.
Result<std::shared_ptr<certificateContainer>> CertificateContainerFromRecord(
    const ds::CertificateTLS& record);

class TLSContainer {
 public:
  TLSContainer();
  ~TLSContainer();
  TLSContainer(const TLSContainer&) = delete;
  TLSContainer& operator=(const TLSContainer&) = delete;

  // The per-domain certificates by domain name (a wildcard domain with its "*.") and the
  // default one, as installed.
  using ByName = std::map<std::string, std::shared_ptr<certificateContainer>>;
  struct Installed {
    ByName byName;
    std::shared_ptr<certificateContainer> fallback;
  };
  // One certificate re-read: `next` replaces `read` for `domain` (empty: the default) only
  // where `read` is still the installed one.
  struct Reread {
    std::string domain;
    std::shared_ptr<certificateContainer> read;
    std::shared_ptr<certificateContainer> next;
  };

  // The start-up certificate from the PEM texts of the options `cert` and `key`:
  // "failed to create TLS key pair: %w".
  Status SetLegacyCertificate(std::string_view cert_pem, std::string_view key_pem);
  // Drops the start-up certificate (tests: a hello no other certificate serves).
  void ClearLegacyCertificate();
  // Makes the server context whose client-hello callback runs configForClient. Idempotent.
  void EnableTLS();
  // The server context for the listeners; null before EnableTLS.
  std::shared_ptr<boost::asio::ssl::context> TLSConfig() const { return tlsConfig_; }

  // Replaces the per-domain certificates and the default one in one step (deployments).
  void Install(ByName by_name, std::shared_ptr<certificateContainer> fallback);
  // A copy of what is installed (the containers shared).
  Installed Current() const;
  // Applies the re-reads in one step; a deployment in between may have installed others, and
  // those stay.
  void ApplyRereads(std::vector<Reread> rereads);

  // The certificate for a client hello naming `server_name` (compared in lower case, without a
  // trailing dot): exact name, "*." + the part after the first ".", the default, the start-up
  // one; none when there is none of them. Takes the read lock.
  std::shared_ptr<const certificateContainer> configForClient(std::string_view server_name) const;

  // Applies `c` to a connection in its client hello: the context with the key pair, then the
  // versions and the cipher list, which a context switch does not carry over.
  static bool Apply(SSL* ssl, const certificateContainer& c);

 private:
  std::shared_ptr<boost::asio::ssl::context> tlsConfig_;
  // Guards the certificates below; taken alone (no other lock inside it).
  mutable RWLock mu_;
  std::shared_ptr<certificateContainer> legacy_ GUARDED_BY(mu_);
  std::shared_ptr<certificateContainer> default_ GUARDED_BY(mu_);
  ByName byName_ GUARDED_BY(mu_);
};

}  // namespace helmix::reqrouter
