/*
 * Turns PEM text into an OpenSSL certificate chain and private key, and hashes the paths
 * certificate material was read from. GetPEMBlocks splits text into typed, decoded blocks through
 * a memory BIO. X509KeyPair takes the CERTIFICATE blocks of one input as the chain and the first
 * private-key block of the other as the key, parses both and checks the key against the leaf's
 * public key. LoadFromConcatenatedPEM re-encodes the first key block of a combined text so
 * X509KeyPair can read that text as both inputs. OpenSSL's error queue is cleared after parsing so
 * no stale entry reaches later callers.
 */
#include "pkg/ds/certload.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/file/file.h"
#include "pkg/helpers/textfmt.h"

namespace helmix::ds {
namespace {

// Far more blocks than any certificate file holds; a bound on hostile input.
constexpr int kMaxPEMBlocks = 1000;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::shared_ptr<X509> ParseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) {
    return nullptr;
  }
  // d2i_X509 advanced p past the bytes it consumed, so p short of end means extra bytes after one
  // certificate; the X509 is freed here because nothing owns it yet.
  if (p != end) {  // trailing data after the certificate
    X509_free(x);
    return nullptr;
  }
  return std::shared_ptr<X509>(x, X509_free);
}

// PKCS#1 (RSA), SEC1 (EC) and PKCS#8 keys, all unencrypted; nothing that can ask for a
// password is ever called.
std::shared_ptr<EVP_PKEY> ParsePrivateKey(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (k == nullptr) {
    return nullptr;
  }
  // Owned before the type check, so the key is freed when an unsupported type returns null.
  auto key = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
  int id = EVP_PKEY_get_base_id(k);
  // Only RSA, EC and Ed25519 keys are accepted; any other type makes X509KeyPair report a parse
  // failure.
  if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519) {
    return nullptr;
  }
  return key;
}

bool IsKeyType(std::string_view type) {
  // The length test needs at least one character before the space: "RSA PRIVATE KEY" (15
  // characters) and "ENCRYPTED PRIVATE KEY" match, a bare " PRIVATE KEY" does not.
  return type == "PRIVATE KEY" ||
         (type.size() > 12 && type.substr(type.size() - 12) == " PRIVATE KEY");
}

// Joins types with spaces inside brackets for error messages: {"DH PARAMETERS", "FOO"} gives "[DH
// PARAMETERS FOO]", and no types give "[]".
std::string TypeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i != 0) {
      out += ' ';
    }
    out += types[i];
  }
  return out + "]";
}

}  // namespace

std::vector<PEMBlock> GetPEMBlocks(std::string_view text, size_t* malformed) {
  std::vector<PEMBlock> blocks;
  if (malformed != nullptr) {
    *malformed = 0;
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  // Texts longer than INT32_MAX bytes yield no blocks, since the BIO takes an int length.
  if (!bio || text.size() > static_cast<size_t>(INT32_MAX)) {
    return blocks;
  }
  for (int i = 0; i < kMaxPEMBlocks; ++i) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
    if (ok == 1) {
      blocks.push_back(
          {name, header != nullptr ? header : "",
           std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))});
    }
    // PEM_read_bio allocates all three buffers; they are freed every round, after a successful
    // block has copied them.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (ok != 1) {
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      // No further start line: done. Any other failure was a malformed block, which is skipped.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        break;
      }
      // Only the first failure is recorded, and every block before it was read, so two good blocks
      // followed by a bad one give 3.
      if (malformed != nullptr && *malformed == 0) {
        *malformed = blocks.size() + 1;
      }
      // A failure at the end of the buffer ends the loop rather than retrying on no input.
      if (BIO_eof(bio.get())) {
        break;
      }
    }
  }
  // Leaves the error queue empty for later OpenSSL calls, however the loop ended.
  ERR_clear_error();
  return blocks;
}

Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair pair;
  std::vector<std::string> skipped;
  size_t malformed = 0;
  std::vector<PEMBlock> cert_blocks = GetPEMBlocks(cert_pem, &malformed);
  if (malformed != 0) {
    return Errorf("tls: malformed PEM block %d in certificate input", malformed);
  }
  // Blocks of other types are kept in skipped only to explain the failure when no certificate is
  // found.
  for (PEMBlock& b : cert_blocks) {
    if (b.type != "CERTIFICATE") {
      skipped.push_back(b.type);
      continue;
    }
    auto cert = ParseCertificate(b.bytes);
    ERR_clear_error();
    if (!cert) {
      return Error("tls: failed to parse certificate");
    }
    pair.chain.push_back(std::move(cert));
  }
  if (pair.chain.empty()) {
    if (skipped.empty()) {
      return Error("tls: failed to find any PEM data in certificate input");
    }
    for (const std::string& t : skipped) {
      if (IsKeyType(t)) {
        return Error(
            "tls: failed to find certificate PEM data in certificate input, but did find a "
            "private key; PEM inputs may have been switched");
      }
    }
    return Errorf(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: %s",
        TypeList(skipped));
  }

  skipped.clear();
  const PEMBlock* key_block = nullptr;
  // Malformed blocks in the key input are skipped without error, unlike in the certificate input.
  std::vector<PEMBlock> key_blocks = GetPEMBlocks(key_pem);
  for (const PEMBlock& b : key_blocks) {
    if (IsKeyType(b.type)) {
      key_block = &b;
      break;
    }
    skipped.push_back(b.type);
  }
  if (key_block == nullptr) {
    if (skipped.empty()) {
      return Error("tls: failed to find any PEM data in key input");
    }
    // Only the first skipped type is checked: a key input that starts with a certificate is
    // reported as swapped inputs.
    if (skipped.front() == "CERTIFICATE") {
      return Error("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return Errorf(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
        "skipping PEM blocks of the following types: %s",
        TypeList(skipped));
  }
  // Encryption shows either in the block type or in a header containing ENCRYPTED, such as a
  // Proc-Type header.
  if (key_block->type == "ENCRYPTED PRIVATE KEY" ||
      key_block->headers.find("ENCRYPTED") != std::string::npos) {
    return Error("tls: the private key is encrypted");
  }
  pair.key = ParsePrivateKey(key_block->bytes);
  ERR_clear_error();
  if (!pair.key) {
    return Error("tls: failed to parse private key");
  }
  EVP_PKEY* pub = X509_get0_pubkey(pair.chain.front().get());
  // EVP_PKEY_eq gives 1 for a match, 0 for a mismatch and negative values when the types cannot be
  // compared; a leaf without a public key is given -2 so it reaches the type-mismatch error.
  int eq = pub != nullptr ? EVP_PKEY_eq(pub, pair.key.get()) : -2;
  ERR_clear_error();
  if (eq == 0) {
    return Error("tls: private key does not match public key");
  }
  if (eq != 1) {
    return Error("tls: private key type does not match public key type");
  }
  return pair;
}

Result<KeyPair> LoadFromConcatenatedPEM(std::string_view pem) {
  std::vector<PEMBlock> blocks = GetPEMBlocks(pem);
  bool has_cert = false;
  const PEMBlock* key = nullptr;
  for (const PEMBlock& b : blocks) {
    if (b.type.find("CERTIFICATE") != std::string::npos) {
      has_cert = true;
    }
    if (key == nullptr && b.type.find("PRIVATE KEY") != std::string::npos) {
      key = &b;
    }
  }
  if (!has_cert) {
    return Error("Could not find certificate block in PEM");
  }
  if (key == nullptr) {
    return Error("Could not find private key block in PEM");
  }
  // The first key block alone, written out again as PEM, is the key input.
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  // The key block is written back with its own type and headers, so X509KeyPair sees the same
  // encryption marks.
  if (!out || PEM_write_bio(out.get(), key->type.c_str(), key->headers.c_str(),
                            reinterpret_cast<const unsigned char*>(key->bytes.data()),
                            static_cast<long>(key->bytes.size())) <= 0) {
    ERR_clear_error();
    return Error("tls: failed to encode the private key block");
  }
  char* data = nullptr;
  // data points into out's buffer, which stays alive until X509KeyPair has returned.
  long len = BIO_get_mem_data(out.get(), &data);
  // The whole text is the certificate input; X509KeyPair skips the key block there as a
  // non-CERTIFICATE type.
  return X509KeyPair(pem, std::string_view(data, static_cast<size_t>(len)));
}

// Both paths are escaped as JSON strings, so ("ab", "c") and ("a", "bc") give different digests.
std::string GenerateCertificateHash(std::string_view certificate, std::string_view key) {
  std::string json = "{\"cpath\":";
  AppendJSONString(json, certificate);
  json += ",\"pkpath\":";
  AppendJSONString(json, key);
  json += '}';
  return file::SHABuf(json);
}

Result<std::string> ReadCertificateFile(const std::string& path) {
  return file::ReadAll(path, kMaxCertificateFileSize);
}

}  // namespace helmix::ds
