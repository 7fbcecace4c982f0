// Process figures for the debug report of every component: allocator and resident-set sizes,
// CPUs and threads, the build's compiler, the log history and the bus connection's figures.
// C++ has no garbage collector: the collection figures of the report are always zeros.
#pragma once

#include <cstdint>

#include "pkg/cnats/cnats.h"
#include "pkg/ds/reports.h"

namespace helmix::cdebug {

// The process's memory figures as the allocator and the kernel report them now.
ds::Memory ReadMemory();

// Threads of the process now (/proc/self/status "Threads:"), 0 when unreadable.
int64_t ThreadCount();

// Logical CPUs the process may run on.
int64_t UsableCPUs();

// Fills the process part of a debug report; `nc` may be null (no bus connection yet).
void ProcessDebug(ds::Debug& d, cnats::NatsHelper* nc);

}  // namespace helmix::cdebug
