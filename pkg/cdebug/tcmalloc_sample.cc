// Heap samples from tcmalloc, linked only into programs that run on tcmalloc (not into the
// sanitizer builds, whose allocators would clash with it).
#include <gperftools/malloc_extension.h>

#include <string>

namespace helmix::cdebug {

extern "C" bool HelmixHeapSample(std::string* out) {
  MallocExtension* m = MallocExtension::instance();
  if (m == nullptr) {
    return false;
  }
  m->GetHeapSample(out);
  return true;
}

}  // namespace helmix::cdebug
