// Large buffers that are filled once, front to back: a ten-minute recording's samples, and the
// decoder's lists and wave arrays. In 4 KiB pages each megabyte costs hundreds of page faults,
// each clearing its page, which for such a recording takes as long as the decoding itself; where
// the system offers huge pages, asking for them on these buffers takes that to a few faults.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

// Asks for huge pages on the whole-page part of a buffer. Only a hint; nothing changes when it
// is refused.
inline void advise_huge_pages(void* start, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t huge = uintptr_t{2} << 20;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(start) + huge - 1) & ~(huge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + size) & ~(huge - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)start;
  (void)size;
#endif
}

// An allocator that gives buffers of 2 MiB and more on a 2 MiB boundary with the hint above, so
// that none of their front is left to small pages. Smaller ones come as from new.
template <typename T>
struct huge_page_allocator {
  using value_type = T;
  static constexpr size_t huge = size_t{2} << 20;

  huge_page_allocator() = default;
  template <typename U>
  huge_page_allocator(const huge_page_allocator<U>&) {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    size_t bytes = n * sizeof(T);
    if (bytes < huge) return static_cast<T*>(::operator new(bytes));
    void* p = ::operator new(bytes, std::align_val_t{huge});
    advise_huge_pages(p, bytes);
    return static_cast<T*>(p);
  }

  void deallocate(T* p, size_t n) {
    if (n * sizeof(T) < huge) ::operator delete(p);
    else ::operator delete(p, std::align_val_t{huge});
  }

  template <typename U>
  bool operator==(const huge_page_allocator<U>&) const {
    return true;
  }
};
