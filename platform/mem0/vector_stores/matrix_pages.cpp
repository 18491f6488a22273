#include "mem0/vector_stores/matrix_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace mem0 {
namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

std::size_t whole_huge_pages(std::size_t bytes) { return (bytes + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES; }

}  // namespace

void* map_matrix(std::size_t bytes) {
  const std::size_t length = whole_huge_pages(bytes);
  // One huge page more than needed, so that a 2 MB boundary lies within the first; the rest is
  // given back.
  void* mapped = mmap(nullptr, length + HUGE_PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
  if (aligned > start) munmap(mapped, aligned - start);
  const std::size_t after = start + length + HUGE_PAGE_BYTES - (aligned + length);
  if (after > 0) munmap(reinterpret_cast<void*>(aligned + length), after);
  // Refused where the system has no huge pages: the memory is then used in ordinary pages.
#ifdef MADV_HUGEPAGE
  (void)madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(aligned);
}

void unmap_matrix(void* matrix, std::size_t bytes) noexcept { munmap(matrix, whole_huge_pages(bytes)); }

}  // namespace mem0
