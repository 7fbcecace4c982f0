// Certificate material: PEM blocks, chains with keys, a concatenated PEM file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/discard_log.h"
#include "pkg/ds/certload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace helmix;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ds::GetPEMBlocks(in);
  (void)ds::LoadFromConcatenatedPEM(in);
  std::size_t half = in.size() / 2;
  (void)ds::X509KeyPair(in.substr(0, half), in.substr(half));
  return 0;
}
