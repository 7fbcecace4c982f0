// Linked into every test program but the logger's own: the log writers start at once, writing to
// standard error at the level in force. Before they start, a level whose queue is full holds its
// callers until they do, and a test program that logs without ever starting them would hang.
#include "pkg/log/log.h"

namespace {

const bool kWritersStarted = [] {
  helmix::log::InitNewLogger(helmix::log::FdWriter(2), helmix::log::GetLogLevel());
  return true;
}();

}  // namespace
