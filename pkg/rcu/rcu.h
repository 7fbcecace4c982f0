// Epoch-based reclamation for the snapshots that request threads read: an object published
// through an atomic pointer is freed only once no reader that could have loaded it is still
// inside a read section. Readers pay two stores to a slot of their own thread and no lock or
// shared reference count, so eight request threads reading one endpoint never contend.
// Used by the endpoints and their probes (published health, domain views, epState) and by the
// router's live routing table: one reclamation scheme for everything read on request paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace helmix::rcu {

// Marks the calling thread as reading published objects until the section ends. Sections
// nest; a section never moves to another thread.
class ReadSection {
 public:
  ReadSection();
  ~ReadSection();
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;
};

// Frees `p` with `deleter` once every read section that might still see it has ended. Never
// frees anything on the calling thread, which may hold locks of its own: the process's
// reclamation thread frees retired objects with no caller's lock held, as soon as the readers
// that held them back have left (no further retirement needed).
void Retire(void* p, void (*deleter)(void*));
// Frees on the calling thread whatever no reader can see any more, and waits for what the
// reclamation thread is freeing meanwhile. Call it with no lock held that a destructor of a
// retired object may take.
void Reclaim();
// Waits until every read section that began before the call has ended, then frees what they
// could see (Reclaim). For threads that may block (a deployment after a swap of a large
// object); never call it inside a read section or holding a lock Reclaim must not be called
// with.
void Synchronize();
// Objects retired and not yet freed (for tests and benchmarks).
std::size_t Pending();

// An atomic pointer to an immutable T. Load only inside a ReadSection; the pointer stays valid
// until that section ends. The owner must outlive its readers (readers hold the owner).
template <typename T>
class Published {
 public:
  Published() = default;
  explicit Published(std::unique_ptr<const T> v) : p_(v.release()) {}
  ~Published() { delete p_.load(std::memory_order_relaxed); }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T* Load() const { return p_.load(std::memory_order_seq_cst); }
  // Publishes v; the former object is retired.
  void Store(std::unique_ptr<const T> v) {
    const T* old = p_.exchange(v.release(), std::memory_order_seq_cst);
    if (old != nullptr) {
      Retire(const_cast<T*>(old), [](void* q) { delete static_cast<T*>(q); });
    }
  }

 private:
  std::atomic<const T*> p_{nullptr};
};

}  // namespace helmix::rcu
