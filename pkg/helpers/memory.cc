/*
 * Hands unused heap memory back to the system: through tcmalloc when its weak symbols resolve to
 * non-null, else with glibc's malloc_trim and mallinfo2.
 */
#include "pkg/helpers/memory.h"

#include <malloc.h>

// tcmalloc's C interface (gperftools), present only when the program is linked with it.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));
extern "C" void MallocExtension_ReleaseToSystem(size_t num_bytes) __attribute__((weak));
extern "C" void MallocExtension_MarkThreadTemporarilyIdle() __attribute__((weak));

namespace helmix {

void ReleaseFreeMemory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
    return;
  }
  malloc_trim(0);
}

bool AllocatorReleasesInSteps() { return MallocExtension_ReleaseToSystem != nullptr; }

bool ReleaseFreeMemoryStep(std::size_t step) {
  std::size_t free_bytes = 0;
  // False when the property cannot be read (a zero return) or fewer than step bytes are free, so a
  // caller looping on it stops.
  if (MallocExtension_ReleaseToSystem == nullptr || MallocExtension_GetNumericProperty == nullptr ||
      MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &free_bytes) == 0 ||
      free_bytes < step) {
    return false;
  }
  MallocExtension_ReleaseToSystem(step);
  return true;
}

std::size_t ReleaseIdleMemory(std::size_t keep, std::size_t most, std::size_t step) {
  if (AllocatorReleasesInSteps()) {
    std::size_t released = 0;
    std::size_t free_bytes = 0;
    // Stops at the budget or when another step would leave less than keep free. E.g. keep 64 MiB,
    // step 16, most 64, 100 MiB free, each release lowering the reported free bytes by step: 100
    // and 84 pass, 68 fails, returning 32 MiB.
    while (released + step <= most && MallocExtension_GetNumericProperty != nullptr &&
           MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &free_bytes) != 0 &&
           free_bytes >= keep + step) {
      MallocExtension_ReleaseToSystem(step);
      released += step;
    }
    return released;
  }
  struct mallinfo2 m = mallinfo2();
  // fordblks is the free bytes held in malloc's arenas; trims only when more than keep is free.
  if (m.fordblks > keep) {
    malloc_trim(0);
  }
  return 0;
}

void ReleaseThreadCache() {
  if (MallocExtension_MarkThreadTemporarilyIdle != nullptr) {
    MallocExtension_MarkThreadTemporarilyIdle();
  }
}

}  // namespace helmix
