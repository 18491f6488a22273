/*
 * Forwards each read and write of an engine extension point to the engine's static accessors,
 * through virtual methods that a substitute object can override. The object in force sits behind
 * one atomic pointer, which engine_patch_points reads and ScopedEnginePatchPoints swaps for its
 * lifetime.
 */
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_patch_points.hpp"

#include <atomic>

namespace vesk_memory::clients::detail {
namespace {

mem0::ProviderRegistry& registry_of(EngineFactory factory) {
  switch (factory) {
    case EngineFactory::vector_store:
      return mem0::VectorStoreFactory::provider_to_class();
    case EngineFactory::llm:
      return mem0::LlmFactory::provider_to_class();
    case EngineFactory::embedder:
      break;
  }
  // The embedder case leaves the switch to end here, which also gives the function a return value
  // on every path.
  return mem0::EmbedderFactory::provider_to_class();
}

EnginePatchPoints& engine_own_points() {
  static EnginePatchPoints points;
  return points;
}

// Both statics are created on first use, so patching works even during the start-up of other
// static objects.
std::atomic<EnginePatchPoints*>& points_slot() {
  static std::atomic<EnginePatchPoints*> slot{&engine_own_points()};
  return slot;
}

}  // namespace

std::optional<host::Value> EnginePatchPoints::provider_entry(EngineFactory factory, std::string_view provider) {
  return registry_of(factory).get(provider);
}

void EnginePatchPoints::set_provider_entry(EngineFactory factory, std::string provider, host::Value entry) {
  registry_of(factory).set(std::move(provider), std::move(entry));
}

void EnginePatchPoints::erase_provider_entry(EngineFactory factory, std::string_view provider) {
  registry_of(factory).erase(provider);
}

mem0::MemoryConfigSectionPolicy EnginePatchPoints::section_policy() { return mem0::MemoryConfig::get_section_policy(); }

void EnginePatchPoints::set_section_policy(mem0::MemoryConfigSectionPolicy policy) {
  mem0::MemoryConfig::set_section_policy(std::move(policy));
}

mem0::EmbedderFactory::CreateFn EnginePatchPoints::embedder_create() { return mem0::EmbedderFactory::get_create(); }

void EnginePatchPoints::set_embedder_create(mem0::EmbedderFactory::CreateFn create) {
  mem0::EmbedderFactory::set_create(std::move(create));
}

mem0::AsyncMemory::AddHook EnginePatchPoints::add_hook() { return mem0::AsyncMemory::get_add_hook(); }

void EnginePatchPoints::set_add_hook(mem0::AsyncMemory::AddHook hook) { mem0::AsyncMemory::set_add_hook(std::move(hook)); }

mem0::AsyncMemory::ProcessMetadataFiltersHook EnginePatchPoints::process_metadata_filters_hook() {
  return mem0::AsyncMemory::get_process_metadata_filters_hook();
}

void EnginePatchPoints::set_process_metadata_filters_hook(mem0::AsyncMemory::ProcessMetadataFiltersHook hook) {
  mem0::AsyncMemory::set_process_metadata_filters_hook(std::move(hook));
}

// The pointer is read at each call, but a caller that keeps the reference stays with that object
// even if a scope begins or ends meanwhile.
EnginePatchPoints& engine_patch_points() { return *points_slot().load(); }

// Only the pointer is kept, so the object must be non-null and outlive the scope. Swapping and
// remembering the former one in a single step lets scopes nest.
ScopedEnginePatchPoints::ScopedEnginePatchPoints(EnginePatchPoints* points) noexcept
    : _previous(points_slot().exchange(points)) {}

// Nested scopes must end in reverse order; otherwise an outer one's end is undone by the inner one
// putting the outer object back.
ScopedEnginePatchPoints::~ScopedEnginePatchPoints() { points_slot().store(_previous); }

}  // namespace vesk_memory::clients::detail
