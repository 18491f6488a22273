// The replaced global allocation functions of the allocation-failure tests
// (allocation_failure.hpp). Every form of operator new and delete is replaced, so that no block
// taken by one family is given back to another.
#include "oom/allocation_failure.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace oom_test {
namespace {

enum Mode : int { OFF = 0, COUNTING = 1, ARMED = 2 };

std::atomic<int> mode{OFF};
std::atomic<std::uint64_t> counted{0};
// Allocations left before the failing one (ARMED).
std::atomic<std::int64_t> remaining{0};
std::atomic<bool> fired{false};
std::atomic<bool> fired_on_arming_thread{false};
std::atomic<pid_t> arming_thread{0};
std::atomic<std::uint64_t> spared{0};

// Whether the code at `address` belongs to the JSON library's destructor, by the symbols the
// binary exports.
bool is_json_destructor_frame(void* address) noexcept {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_sname == nullptr) return false;
  const char* name = info.dli_sname;
  if (std::strncmp(name, "_ZN8nlohmann", 12) != 0) return false;
  if (std::strstr(name, "10json_value7destroy") != nullptr) return true;
  const std::size_t length = std::strlen(name);
  return std::strstr(name, "10basic_json") != nullptr && length > 4 &&
         (std::strcmp(name + length - 4, "D2Ev") == 0 || std::strcmp(name + length - 4, "D1Ev") == 0);
}

// What is_json_destructor_frame() answered for a return address: dladdr scans the whole exported
// symbol table, and the allocations after a spared one ask about the same frames again. A fixed
// table, claimed slot by slot with compare-and-swap, as it is read from inside operator new;
// an address that finds no slot is looked up again each time.
class FrameVerdicts {
 public:
  bool is_json_destructor(void* frame) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(frame);
    const std::size_t home = (address >> 4) % SLOTS;
    for (std::size_t probe = 0; probe < PROBES; ++probe) {
      Slot& slot = _slots[(home + probe) % SLOTS];
      std::uintptr_t held = slot.address.load(std::memory_order_acquire);
      if (held == 0 && slot.address.compare_exchange_strong(held, address, std::memory_order_acq_rel)) {
        const bool verdict = is_json_destructor_frame(frame);
        slot.verdict.store(verdict ? YES : NO, std::memory_order_release);
        return verdict;
      }
      if (held != address) continue;
      const int verdict = slot.verdict.load(std::memory_order_acquire);
      if (verdict != UNKNOWN) return verdict == YES;
      break;  // claimed by another thread, not yet answered
    }
    return is_json_destructor_frame(frame);
  }

 private:
  static constexpr std::size_t SLOTS = 8192;
  static constexpr std::size_t PROBES = 16;
  enum : int { UNKNOWN = 0, YES = 1, NO = 2 };
  struct Slot {
    std::atomic<std::uintptr_t> address{0};
    std::atomic<int> verdict{UNKNOWN};
  };
  Slot _slots[SLOTS];
};

constinit FrameVerdicts frame_verdicts;

// Whether the calling allocation comes from the JSON library's destructor, which takes memory
// for its own work list and so ends the process when that fails (allocation_failure.hpp).
// Uses no operator new.
bool in_json_destructor() noexcept {
  void* frames[64];
  const int depth = backtrace(frames, 64);
  for (int i = 1; i < depth; ++i) {
    if (frame_verdicts.is_json_destructor(frames[i])) return true;
  }
  return false;
}

// Whether this allocation is the one to fail. Takes no lock and allocates nothing.
bool take_turn() noexcept {
  const int now = mode.load(std::memory_order_acquire);
  if (now == OFF) return false;
  if (now == COUNTING) {
    counted.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  if (in_json_destructor()) {
    // Spared: the next allocation fails instead.
    spared.fetch_add(1, std::memory_order_relaxed);
    remaining.store(1, std::memory_order_release);
    return false;
  }
  if (std::getenv("VESK_OOM_TRACE") != nullptr) {
    // The failing allocation's stack, to find what handled it.
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
  }
  fired_on_arming_thread.store(gettid() == arming_thread.load(std::memory_order_relaxed), std::memory_order_relaxed);
  fired.store(true, std::memory_order_release);
  return true;
}

void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (take_turn()) return nullptr;
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* block = nullptr;
  return posix_memalign(&block, alignment, size) == 0 ? block : nullptr;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  void* block = allocate(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void start_counting() {
  counted.store(0, std::memory_order_relaxed);
  mode.store(COUNTING, std::memory_order_release);
}

std::uint64_t stop_counting() {
  mode.store(OFF, std::memory_order_release);
  return counted.load(std::memory_order_relaxed);
}

void fail_allocation(std::uint64_t nth) {
  fired.store(false, std::memory_order_relaxed);
  fired_on_arming_thread.store(false, std::memory_order_relaxed);
  arming_thread.store(gettid(), std::memory_order_relaxed);
  remaining.store(static_cast<std::int64_t>(nth), std::memory_order_relaxed);
  spared.store(0, std::memory_order_relaxed);
  mode.store(ARMED, std::memory_order_release);
}

Injection disarm() {
  mode.store(OFF, std::memory_order_release);
  return {.fired = fired.load(std::memory_order_acquire),
          .on_arming_thread = fired_on_arming_thread.load(std::memory_order_relaxed),
          .spared_json_destructors = spared.load(std::memory_order_relaxed)};
}

}  // namespace oom_test

using oom_test::allocate;
using oom_test::allocate_or_throw;

void* operator new(std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new(std::size_t size, std::align_val_t al) { return allocate_or_throw(size, static_cast<std::size_t>(al)); }
void* operator new[](std::size_t size, std::align_val_t al) { return allocate_or_throw(size, static_cast<std::size_t>(al)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(al));
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { std::free(block); }

// LeakSanitizer's suppressions for this binary. The JSON library's initializer-list constructor
// allocates an object's map before filling it; when filling it runs out of memory the constructor
// raises and no destructor frees the map. That leak is the library's, met only when an allocation
// fails there, so it is not counted against the operation that raised.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:basic_json(std::initializer_list\n";
}
