// Replaces the global allocation functions for the whole test binary that links this file (the
// standard allows a program to), and puts a counting posix_memalign before the C library's.
#include "platform/net/testing/alloc_counts.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace brinmor::platform::net::testing {

namespace {
// Thread-local, so a plain increment is enough and other threads' allocations stay out of a test's
// difference. The count only grows: frees are not subtracted, and a direct malloc call does not
// pass through here.
thread_local int64_t allocations = 0;

// Counts the attempt before it can fail. Since malloc(0) may return null, which would look like a
// failure here, an empty request asks for one byte.
void* Allocate(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  ++allocations;
  std::size_t a = static_cast<std::size_t>(align);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc requires by the
  // standard: 100 bytes at alignment 64 become 163 / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
}  // namespace

int64_t ThreadAllocations() { return allocations; }

}  // namespace brinmor::platform::net::testing

namespace counted = brinmor::platform::net::testing;

void* operator new(std::size_t size) { return counted::Allocate(size); }
void* operator new[](std::size_t size) { return counted::Allocate(size); }
// Allocate reports failure by throwing, and an exception leaving a noexcept function would end the
// process, so it becomes null here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted::Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) { return counted::AllocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return counted::AllocateAligned(size, align); }
// Every form of delete ends in free, which takes memory from both malloc and aligned_alloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

extern "C" int posix_memalign(void** out, std::size_t align, std::size_t size) noexcept {
  ++counted::allocations;
  // RTLD_NEXT looks past this definition; calling posix_memalign by name would recurse. The lookup
  // runs once, at the first call.
  static auto next = reinterpret_cast<int (*)(void**, std::size_t, std::size_t)>(::dlsym(RTLD_NEXT, "posix_memalign"));
  return next(out, align, size);
}
