// The start-up step of the account package: a bcrypt hash of a dummy word, computed once when
// the process starts and kept for the process's life. The router computes it at start and
// never reads it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/helpers/result.h"

namespace helmix::auth {

// A bcrypt hash ("$2b$" with the given cost, 4..31) of `password` with a fresh random salt.
Result<std::string> BcryptHash(std::string_view password, int cost);

// Computes the dummy hash (cost 10) and keeps it; on failure prints
// "auth: failed to generate dummy bcrypt hash: <cause>" to standard error and exits with
// status 1. Call once at start-up; later calls do nothing.
void Start();

// The dummy hash kept by Start (empty before it ran).
const std::string& DummyHash();

}  // namespace helmix::auth
