// The engine extension points the compatibility patches read and write, behind one
// replaceable object: the default reads and writes the engine itself, and a test can put in
// one that fails at a chosen step to see that a half-done install or restore is handled.
// Internal to the compatibility layer; do not include elsewhere.
//
//   detail::EnginePatchPoints& points = detail::engine_patch_points();
//   auto previous = points.provider_entry(detail::EngineFactory::vector_store, "elasticsearch");
//   { detail::ScopedEnginePatchPoints failing(&my_points); ... }
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/value.hpp"
#include "mem0/configs/base.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/utils/factory.hpp"

namespace vesk_memory::clients::detail {

enum class EngineFactory { vector_store, llm, embedder };

class EnginePatchPoints {
 public:
  virtual ~EnginePatchPoints() = default;

  // A factory's provider entry: nothing when absent, a null Value when present as null.
  virtual std::optional<host::Value> provider_entry(EngineFactory factory, std::string_view provider);
  virtual void set_provider_entry(EngineFactory factory, std::string provider, host::Value entry);
  // Removing an absent entry is no error.
  virtual void erase_provider_entry(EngineFactory factory, std::string_view provider);

  virtual mem0::MemoryConfigSectionPolicy section_policy();
  virtual void set_section_policy(mem0::MemoryConfigSectionPolicy policy);

  virtual mem0::EmbedderFactory::CreateFn embedder_create();
  virtual void set_embedder_create(mem0::EmbedderFactory::CreateFn create);

  virtual mem0::AsyncMemory::AddHook add_hook();
  virtual void set_add_hook(mem0::AsyncMemory::AddHook hook);

  virtual mem0::AsyncMemory::ProcessMetadataFiltersHook process_metadata_filters_hook();
  virtual void set_process_metadata_filters_hook(mem0::AsyncMemory::ProcessMetadataFiltersHook hook);
};

// The points in force (the engine's own unless a scope below replaced them).
EnginePatchPoints& engine_patch_points();

// Puts `points` in force for its lifetime. For tests; not thread-safe against a concurrent
// install.
class ScopedEnginePatchPoints {
 public:
  explicit ScopedEnginePatchPoints(EnginePatchPoints* points) noexcept;
  ~ScopedEnginePatchPoints();
  ScopedEnginePatchPoints(const ScopedEnginePatchPoints&) = delete;
  ScopedEnginePatchPoints& operator=(const ScopedEnginePatchPoints&) = delete;

 private:
  EnginePatchPoints* _previous;
};

}  // namespace vesk_memory::clients::detail
