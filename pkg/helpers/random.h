// The calling thread's own random generator, seeded once from std::random_device: for choices
// that must not follow a pattern (shuffles, tie breaks, temporary file names), never for keys.
#pragma once

#include <random>

namespace helmix {

inline std::mt19937_64& ThreadRng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace helmix
