// The fuzz targets' logger: its writer threads run and drop every line. Without it, lines wait
// in their queues for writers that never start, and a decoder that logs about bad input blocks
// once a queue is full.
#pragma once

#include <string_view>

#include "pkg/log/log.h"

namespace helmix::fuzzing {

inline void StartDiscardingLogger() {
  log::InitNewLogger([](std::string_view) {}, log::GetLogLevelID("debug"));
}

}  // namespace helmix::fuzzing

// Called once by libFuzzer before the first input.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  helmix::fuzzing::StartDiscardingLogger();
  return 0;
}
