// A language model's native answer as the memory engine's adapter reads it: LMOutputAttributes,
// the three optional attributes it looks for on an output object, and lm_output_value, the
// inference library's answer wrapped as such an object.
//
//   host::Value output = llm::lm_output_value({.text = "likes tea"});
//   output.as_object<llm::LMOutputAttributes>()->text();   // "likes tea"
//
// The component contract (memory_component.hpp) and the engine's adapter both make and read
// these, so they live here, below both.
#pragma once

#include <optional>

#include "host/value.hpp"
#include "vesk_inference/base_lm_invoker.hpp"

namespace vesk_memory::llm {

// An output object read through three optional attributes. nullopt: the object has no such
// attribute; a read that throws counts as absent too.
class LMOutputAttributes {
 public:
  virtual ~LMOutputAttributes() = default;
  virtual std::optional<host::Value> structured_output() const { return std::nullopt; }
  virtual std::optional<host::Value> text() const { return std::nullopt; }
  virtual std::optional<host::Value> texts() const { return std::nullopt; }
};

// The inference library's answer as a native output ("LMOutput": its text and, when present,
// its structured value).
host::Value lm_output_value(vesk_inference::LMOutput output);

}  // namespace vesk_memory::llm
