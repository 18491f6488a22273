// MemoryType: the kinds of memory an add may ask for.
#pragma once

#include <string_view>

namespace mem0 {

enum class MemoryType { SEMANTIC, EPISODIC, PROCEDURAL };

// "semantic_memory", "episodic_memory", "procedural_memory".
constexpr std::string_view to_string(MemoryType type) noexcept {
  switch (type) {
    case MemoryType::SEMANTIC:
      return "semantic_memory";
    case MemoryType::EPISODIC:
      return "episodic_memory";
    case MemoryType::PROCEDURAL:
      return "procedural_memory";
  }
  return "";
}

}  // namespace mem0
