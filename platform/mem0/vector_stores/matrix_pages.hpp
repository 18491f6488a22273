// Memory for a large vector matrix: mapped on its own, on 2 MB boundaries, with the system asked
// for huge pages where it gives them (transparent huge pages, "madvise" or "always").
//
//   void* floats = mem0::map_matrix(bytes);
//   mem0::unmap_matrix(floats, bytes);
//
// A matrix of 100,000 rows of 256 floats is 25,000 pages of 4 kB, each a page fault on first
// touch, and a fault costs 10-20 us in some virtual machines: hundreds of milliseconds of an
// open. In 2 MB pages it is 50 faults. Where the system gives no huge pages the matrix is
// ordinary memory, faulted in 4 kB pages as before.
#pragma once

#include <cstddef>

namespace mem0 {

// Matrices of at least this many bytes are mapped here; smaller ones come from the heap.
inline constexpr std::size_t MATRIX_MAPPED_MIN_BYTES = std::size_t{4} << 20;

// `bytes` (at least MATRIX_MAPPED_MIN_BYTES) of zeroed memory on a 2 MB boundary; throws
// std::bad_alloc when the system has none.
void* map_matrix(std::size_t bytes);
// Gives back what map_matrix(bytes) returned, `bytes` the same.
void unmap_matrix(void* matrix, std::size_t bytes) noexcept;

}  // namespace mem0
