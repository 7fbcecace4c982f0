// What the bus client's tests share: a second in the client's duration type and the process's
// log capture.
#pragma once

#include <chrono>

#include "tests/testing/log_capture.h"

namespace helmix::cnats {

inline constexpr std::chrono::nanoseconds kSecond = std::chrono::seconds(1);

inline testing::LogCapture& Log() { return testing::LogCapture::Get(); }

}  // namespace helmix::cnats
