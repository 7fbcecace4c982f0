// Loading certificate material into key pairs for the TLS server: PEM texts (a chain of
// certificates and a PKCS#1, SEC1 or PKCS#8 private key, separate or concatenated) become an
// OpenSSL certificate chain and key, checked against each other, with a digest of the material
// that changes exactly when the material does. Used by CertificateTLS::ToLoadableCertificate and
// by the router's certificate deployment and reload.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/helpers/result.h"

namespace helmix::ds {

// The TLS library's form of a certificate: the chain in order (leaf first) and its key.
struct KeyPair {
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<EVP_PKEY> key;
};

// A loaded certificate and the digest of the material it was loaded from.
struct LoadableCertificate {
  KeyPair pair;
  std::string digest;
};

// One PEM block: its type ("CERTIFICATE", "RSA PRIVATE KEY", ...), headers and decoded bytes.
struct PEMBlock {
  std::string type;
  std::string headers;
  std::string bytes;
};

// The PEM blocks of `text` in order; text between blocks and malformed blocks are skipped.
// When `malformed` is given, it receives the position (from 1, counting every block) of the
// first malformed block, or 0 when there was none.
std::vector<PEMBlock> GetPEMBlocks(std::string_view text, size_t* malformed = nullptr);

// The key pair of PEM texts: every "CERTIFICATE" block of `cert_pem` in order forms the chain,
// the first block of `key_pem` whose type ends in "PRIVATE KEY" is the key. The key must be
// unencrypted and match the leaf's public key. A malformed block in the certificate input
// fails ("tls: malformed PEM block %d in certificate input"): skipping it would make the next
// certificate of the chain the leaf.
Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// The key pair of one text that holds both the certificates and a key (the first key block is
// used). Errors: "Could not find certificate block in PEM", "Could not find private key block
// in PEM", or those of X509KeyPair.
Result<KeyPair> LoadFromConcatenatedPEM(std::string_view pem);

// SHA-256 (lower-case hex) of the JSON object {"cpath": certificate, "pkpath": key}.
std::string GenerateCertificateHash(std::string_view certificate, std::string_view key);

// Reads a certificate or key file whole (file::ReadAll). It must be a regular file of at most
// 1 MiB: the paths come from configurations and the files are read again at every certificate
// check.
Result<std::string> ReadCertificateFile(const std::string& path);

inline constexpr size_t kMaxCertificateFileSize = 1 << 20;

}  // namespace helmix::ds
