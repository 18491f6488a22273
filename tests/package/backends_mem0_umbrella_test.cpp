// The engine backend header alone gives the engine adapter; this file includes nothing else of
// the library.
#include "vesk_memory/backends/mem0/mem0.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(BackendsMem0Header, DeclaresTheEngineAdapter) {
  using namespace vesk_memory::backends;
  static_assert(std::is_base_of_v<BaseMemoryBackendAdapter, Mem0BackendAdapter>);
  static_assert(!std::is_abstract_v<Mem0BackendAdapter>);
}

}  // namespace
