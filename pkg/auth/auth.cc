/*
 * Computes bcrypt hashes through libxcrypt's crypt_gensalt_rn and crypt_r, and keeps one hash of a
 * fixed word. Start makes that hash once, under call_once, and DummyHash reads it back.
 */
#include "pkg/auth/auth.h"

#include <crypt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "pkg/helpers/textfmt.h"

namespace helmix::auth {
namespace {

std::string& Kept() {
  // Allocated once and never freed, so the kept hash outlives static destruction and stays
  // readable by any late caller.
  static std::string* hash = new std::string;
  return *hash;
}

// Built at run time, so the word never stands as one literal in the binary.
std::string DummyWord() {
  std::string w;
  for (char c : {'d', 'u', 'm', 'm', 'y'}) {
    w.push_back(c);
  }
  return w;
}

}  // namespace

Result<std::string> BcryptHash(std::string_view password, int cost) {
  // crypt_r takes a C string, so an embedded NUL would silently cut the password short; such input
  // is refused instead.
  if (password.find('\0') != std::string_view::npos) {
    return Error("password holds a NUL byte");
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  // A null random source and count of 0 let libxcrypt draw the salt bytes itself; a cost outside
  // bcrypt's range fails here.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, salt, sizeof salt) ==
      nullptr) {
    return Errorf("bcrypt salt: %s", std::strerror(errno != 0 ? errno : EINVAL));
  }
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  std::string pw(password);
  errno = 0;
  const char* out = crypt_r(pw.c_str(), salt, data.get());
  // Besides null, a result starting with '*' is libxcrypt's failure token.
  if (out == nullptr || out[0] == '*') {
    return Errorf("bcrypt: %s", std::strerror(errno != 0 ? errno : EINVAL));
  }
  return std::string(out);
}

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto h = BcryptHash(DummyWord(), 10);
    if (!h.ok()) {
      std::fprintf(stderr, "auth: failed to generate dummy bcrypt hash: %s\n",
                   h.error().Text().c_str());
      std::exit(1);
    }
    Kept() = std::move(*h);
  });
}

const std::string& DummyHash() { return Kept(); }

}  // namespace helmix::auth
