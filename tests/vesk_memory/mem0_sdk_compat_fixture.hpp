// Shared set-up of the compatibility layer's tests: the "2.x" engine installed, every patch
// removed after each test, and a check that the engine's extension points are its own again.
// Also FailingPatchPoints, which fails one chosen write once armed.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "mem0/configs/base.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/surface.hpp"
#include "mem0/utils/factory.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_patch_points.hpp"

namespace compat_test {

using namespace vesk_memory::clients;

// What differs from the engine's own extension points, one line each (empty: pristine).
inline std::vector<std::string> engine_differences() {
  // The checks run in a fixed order: store, llm, embedder, create, add, filters, policy. Tests
  // compare the whole vector, so a check that is moved or added changes their expected lists.
  std::vector<std::string> found;
  if (mem0::VectorStoreFactory::provider_to_class().contains("elasticsearch")) found.push_back("elasticsearch store entry");
  if (mem0::LlmFactory::provider_to_class().contains("vesk_inference")) found.push_back("vesk_inference llm entry");
  if (mem0::EmbedderFactory::provider_to_class().contains("vesk_inference")) {
    found.push_back("vesk_inference embedder entry");
  }
  using Create = std::shared_ptr<mem0::EmbeddingBase> (*)(std::string_view, const host::Value&, const host::Value&);
  const auto create = mem0::EmbedderFactory::get_create();
  // target gives null when the function object holds another type, such as a lambda; the second
  // comparison catches a different function of the same signature. The two hooks below are tested
  // the same way.
  if (create.target<Create>() == nullptr || *create.target<Create>() != &mem0::EmbedderFactory::default_create) {
    found.push_back("embedder create");
  }
  using Add = host::Task<host::Json> (*)(mem0::AsyncMemory&, host::Value);
  const auto add = mem0::AsyncMemory::get_add_hook();
  if (add.target<Add>() == nullptr || *add.target<Add>() != &mem0::AsyncMemory::engine_add) found.push_back("add hook");
  using Filters = host::Json (*)(const mem0::AsyncMemory&, const host::Json&);
  const auto filters = mem0::AsyncMemory::get_process_metadata_filters_hook();
  if (filters.target<Filters>() == nullptr || *filters.target<Filters>() != &mem0::AsyncMemory::engine_process_metadata_filters) {
    found.push_back("filters hook");
  }
  try {
    // Policies are told apart by behaviour: the engine's own llm validator refuses this provider
    // with ValueError, the relaxed one accepts it.
    mem0::MemoryConfig::get_section_policy().llm(std::string("vesk_inference"), host::Value());
    found.push_back("section policy");
  } catch (const host::ValueError&) {
  }
  return found;
}

class CompatPatchesTest : public ::testing::Test {
 protected:
  // Removes the patches whatever holds remain, so a test that failed halfway does not affect the
  // next one. Both checks then run for each test built on this class.
  void TearDown() override {
    uninstall_sdk_compat_patches();
    EXPECT_TRUE(installed_sdk_compat_layers().empty());
    EXPECT_EQ(engine_differences(), std::vector<std::string>{});
  }

  // Lasts for the whole test, TearDown included. A test may install another surface inside its own
  // scope on top of it.
  mem0::ScopedInstalledEngine engine{&mem0::engine_surface_2x()};
};

// Fails the named write ("provider", "policy", "create", "add", "filters") while armed.
class FailingPatchPoints : public detail::EnginePatchPoints {
 public:
  // Stays armed until reset, so later writes of the same kind fail too, including those that put a
  // hook back.
  std::optional<std::string> armed;

  void set_provider_entry(detail::EngineFactory factory, std::string provider, host::Value entry) override {
    // Throws before the base class writes, so the engine keeps what it had at this point. The
    // other setters follow the same order.
    fail_if("provider");
    EnginePatchPoints::set_provider_entry(factory, std::move(provider), std::move(entry));
  }
  void set_section_policy(mem0::MemoryConfigSectionPolicy policy) override {
    fail_if("policy");
    EnginePatchPoints::set_section_policy(std::move(policy));
  }
  void set_embedder_create(mem0::EmbedderFactory::CreateFn create) override {
    fail_if("create");
    EnginePatchPoints::set_embedder_create(std::move(create));
  }
  void set_add_hook(mem0::AsyncMemory::AddHook hook) override {
    fail_if("add");
    EnginePatchPoints::set_add_hook(std::move(hook));
  }
  void set_process_metadata_filters_hook(mem0::AsyncMemory::ProcessMetadataFiltersHook hook) override {
    fail_if("filters");
    EnginePatchPoints::set_process_metadata_filters_hook(std::move(hook));
  }

 private:
  void fail_if(const char* step) const {
    // An unset optional equals no step name, so nothing fails while disarmed.
    if (armed == step) throw host::RuntimeError(std::string("injected failure: ") + step);
  }
};

// A section with nothing but its provider, which is enough to decide the layers but not to build
// an engine.
inline host::Value section(const char* provider) { return host::Value::map({{"provider", provider}}); }

}  // namespace compat_test
