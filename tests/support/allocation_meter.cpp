/*
 * Replaces every global operator new and delete with ones that allocate through malloc or
 * posix_memalign and keep a running count of the usable bytes held by the whole process, plus the
 * highest count seen. AllocationMeter marks the count at its construction and resets the peak to
 * that mark, so peak_bytes reports only the rise above it.
 */
#include "support/allocation_meter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Bytes held now, as malloc_usable_size reports them, which can be more than the sizes asked for.
std::atomic<size_t> g_held{0};
std::atomic<size_t> g_peak{0};

// Returns null on failure; alignments up to max_align_t use plain malloc, which already gives
// them.
void* allocate(size_t size, size_t alignment) noexcept {
  // A zero-size request still needs a distinct non-null pointer, so one byte is taken.
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (::posix_memalign(&p, alignment, size) != 0) {
    p = nullptr;
  }
  if (p == nullptr) return nullptr;
  // fetch_add returns the count before this block, so the block's size is added again to get the
  // count after it.
  size_t held = g_held.fetch_add(::malloc_usable_size(p)) + ::malloc_usable_size(p);
  size_t peak = g_peak.load();
  // Raises the peak only while held beats it; a failed exchange reloads peak, so a higher peak
  // stored by another thread ends the loop.
  while (held > peak && !g_peak.compare_exchange_weak(peak, held)) {
  }
  return p;
}

void* allocate_or_throw(size_t size, size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  // The size must be read before free, since a freed block cannot be asked for it.
  g_held.fetch_sub(::malloc_usable_size(p));
  std::free(p);
}

}  // namespace

namespace testsupport {

AllocationMeter::AllocationMeter() : start_(g_held.load()) { g_peak.store(start_); }

size_t AllocationMeter::peak_bytes() const {
  size_t peak = g_peak.load();
  // Zero when blocks freed since the start have brought the peak no higher than the start.
  return peak > start_ ? peak - start_ : 0;
}

}  // namespace testsupport

// The plain forms pass alignment 0, which takes the malloc path in allocate.
void* operator new(size_t size) { return allocate_or_throw(size, 0); }
void* operator new[](size_t size) { return allocate_or_throw(size, 0); }
void* operator new(size_t size, std::align_val_t a) { return allocate_or_throw(size, static_cast<size_t>(a)); }
void* operator new[](size_t size, std::align_val_t a) { return allocate_or_throw(size, static_cast<size_t>(a)); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<size_t>(a));
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
