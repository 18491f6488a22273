// Counts the allocations a program makes through operator new, on every thread, when
// VESK_BENCH_COUNT_ALLOCS is set (off, a count costs one load of a flag). Include it in one
// translation unit of a benchmark program only: it replaces the global operator new and delete.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vesk_bench {

inline const bool alloc_counting = std::getenv("VESK_BENCH_COUNT_ALLOCS") != nullptr;
inline std::atomic<std::uint64_t> allocations{0};

// The allocations made so far, on every thread.
inline std::uint64_t allocations_so_far() { return allocations.load(std::memory_order_relaxed); }

}  // namespace vesk_bench

void* operator new(std::size_t size) {
  if (vesk_bench::alloc_counting) vesk_bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
