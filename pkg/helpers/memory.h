// Giving freed memory back to the operating system after a large transient allocation (a
// refused decompression bomb, a burst of closed connections), so that what hostile peers made
// the process allocate does not keep its resident set high for good. The router runs on
// tcmalloc, which otherwise keeps freed spans; the sanitizer builds run on glibc's malloc.
#pragma once

#include <cstddef>

namespace helmix {

// Returns the allocator's free memory to the system at once: tcmalloc's free spans when the
// process runs on it, else what glibc's malloc can trim. Costs a walk of the free lists: call it
// after rare large frees, not per request.
void ReleaseFreeMemory();

// True when the process runs on tcmalloc, whose release holds the page-heap lock that every
// thread's allocations wait on: large amounts then go back in steps (ReleaseFreeMemoryStep).
bool AllocatorReleasesInSteps();

// On tcmalloc, hands `step` bytes of the page heap's free pages back when at least that much is
// free, and says whether it did (so more may be left); false without tcmalloc.
bool ReleaseFreeMemoryStep(std::size_t step);

// On tcmalloc, gives the calling thread's cache of freed memory up; nothing without it.
void ReleaseThreadCache();

// Hands the allocator's free memory above `keep` bytes back to the system, at most `most` bytes
// a call, in steps of `step` (tcmalloc's page heap: each step holds its lock only briefly, so
// no thread's allocation waits long); without tcmalloc, glibc's trim when its arenas hold more
// than `keep` free. For a periodic check: what a large transient piece of work freed (a replaced
// deployment, a refused document) goes back within a few calls. Returns the bytes handed back
// (tcmalloc) or 0.
std::size_t ReleaseIdleMemory(std::size_t keep, std::size_t most, std::size_t step);

}  // namespace helmix
