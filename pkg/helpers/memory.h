// Giving freed memory back to the operating system after a large transient allocation (a
// refused decompression bomb), so that one hostile message does not leave the process's
// resident set high for good. The router runs on tcmalloc, which otherwise keeps freed spans.
#pragma once

namespace helmix {

// Returns the allocator's free memory to the system: tcmalloc's free spans when the process
// runs on it, else what glibc's malloc can trim. Costs a walk of the free lists: call it after
// rare large frees, not per request.
void ReleaseFreeMemory();

}  // namespace helmix
