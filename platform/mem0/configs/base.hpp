// MemoryConfig: the engine's configuration, validated from its native mapping, and the
// replaceable policy that validates its "llm" and "embedder" sections.
//
//   mem0::MemoryConfig config = mem0::MemoryConfig::validate(native, *mem0::installed_engine());
//   auto policy = mem0::MemoryConfig::get_section_policy();     // read
//   mem0::MemoryConfig::set_section_policy(relaxed);             // replace
//   mem0::MemoryConfig::set_section_policy(policy);              // put back exactly
//
// The native mapping's root keys are the engine's fields (EngineSurface::memory_config_fields
// of the profile); any other key raises host::ValueError "Unsupported configuration key for
// engine <version>: '<key>'". Sections "vector_store", "llm" and "embedder" are mappings
// {"provider": text, "config": mapping or null}; a missing section takes the defaults
// ("memory", "openai", "openai"). "history_db_path" defaults to ":memory:".
//
// The section policy decides which providers a section accepts and what becomes of its
// "config" payload. The engine's own policy accepts "openai" only, raising host::ValueError
// "Unsupported LLM provider: <p>" / "Unsupported embedding provider: <p>" otherwise, and
// keeps the payload as given (a mapping; null becomes an empty one).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "host/value.hpp"
#include "mem0/surface.hpp"

namespace mem0 {

struct SectionConfig {
  std::string provider;
  // The provider's settings: a map (live objects allowed), as the section policy kept it.
  host::Value config = host::Value::Map{};
};

// Validates one section's "config" payload for its provider (absent when the section named
// none) and returns the payload to keep; raises host::ValueError to refuse it.
using SectionConfigValidator =
    std::function<host::Value(const std::optional<std::string>& provider, const host::Value& config)>;

struct MemoryConfigSectionPolicy {
  SectionConfigValidator llm;
  SectionConfigValidator embedder;
};

struct MemoryConfig {
  SectionConfig vector_store{"memory"};
  SectionConfig llm{"openai"};
  SectionConfig embedder{"openai"};
  std::string history_db_path = ":memory:";
  std::optional<std::string> version;
  host::Value reranker;
  // Profile "2.x": extra instructions for fact extraction.
  std::optional<std::string> custom_instructions;
  // Profile "1.x": replaces the fact-extraction instructions.
  std::optional<std::string> custom_fact_extraction_prompt;
  // Profile "1.x": replaces the memory-update instructions.
  std::optional<std::string> custom_update_memory_prompt;

  // Validates the engine's native configuration (a map, or null for all defaults) as the
  // engine of `surface` reads it. Raises host::ValueError for a refused key, section or
  // provider, host::TypeError for a value of the wrong kind. The 1.x keys "graph_store" and
  // "enable_graph" are accepted only when they ask for no graph: this engine has none.
  static MemoryConfig validate(const host::Value& config, const EngineSurface& surface);

  // The section policy in force (process-wide); get, replace, put back.
  static MemoryConfigSectionPolicy get_section_policy();
  static void set_section_policy(MemoryConfigSectionPolicy policy);
  // The engine's own policy.
  static MemoryConfigSectionPolicy default_section_policy();
};

}  // namespace mem0
