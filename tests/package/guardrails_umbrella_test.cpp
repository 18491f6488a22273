// The guardrails header alone gives the guardrail, its two write gates and its build from a
// configuration; this file includes nothing else of the library.
#include "vesk_memory/guardrails/guardrails.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

namespace {

using namespace vesk_memory;

TEST(GuardrailsHeader, DeclaresTheGuardrailItsGatesAndItsBuild) {
  static_assert(std::is_class_v<guardrails::MemoryInputGuardrail>);
  host::Task<bool> (*add_gate)(guardrails::AllowMemoryAddArgs) = &guardrails::allow_memory_add;
  host::Task<bool> (*update_gate)(guardrails::AllowMemoryUpdateArgs) = &guardrails::allow_memory_update;
  std::shared_ptr<guardrails::MemoryInputGuardrail> (*build)(const builder::MemoryConfigInput&) =
      &guardrails::build_memory_input_guardrail;
  EXPECT_NE(add_gate, nullptr);
  EXPECT_NE(update_gate, nullptr);
  EXPECT_NE(build, nullptr);
}

}  // namespace
