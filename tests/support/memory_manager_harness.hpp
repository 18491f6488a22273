// MemoryManagerHarness: fakes behind every collaborator seam of MemoryManager, recording what
// the manager asked of them.
//
//   test_support::MemoryManagerHarness harness;
//   vesk_memory::MemoryManager manager({.config = config}, harness.collaborators());
//   EXPECT_EQ(manager.memory_client(), harness.client);
//
// The client factory hands out `client` (or raises `factory_error`), the guardrail builder
// returns no guardrail, the orchestrator builder hands out `orchestrator` (only asked for a
// configuration with a knowledge-graph option), registration returns `keys`.
// Header-only: include it only in test binaries that link the memory library.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_memory_client.hpp"
#include "vesk_memory/memory_manager.hpp"

namespace test_support {

struct MemoryManagerHarness {
  struct FactoryCall {
    std::optional<std::string> api_key, instruction, host;
    vesk_memory::builder::MemoryConfigInput config;
  };

  vesk_memory::MemoryManager::Collaborators collaborators() {
    using vesk_memory::builder::MemoryConfigInput;
    using vesk_memory::clients::BaseMemoryClient;
    return {
        .client_factory =
            [this](std::optional<std::string> api_key, std::optional<std::string> instruction,
                   std::optional<std::string> host, MemoryConfigInput config) {
              factory_calls.push_back({api_key, instruction, host, config});
              if (factory_error) std::rethrow_exception(factory_error);
              return std::shared_ptr<BaseMemoryClient>(client);
            },
        .memory_input_guardrail_builder = [](const MemoryConfigInput&) { return nullptr; },
        .knowledge_orchestrator_builder =
            [this](const MemoryConfigInput&, std::shared_ptr<BaseMemoryClient> memory_client,
                   std::shared_ptr<const vesk_memory::clients::RetrievalRerankingSearch> reranking_search) {
              orchestrator_inputs.emplace_back(memory_client, reranking_search);
              return orchestrator;
            },
        .register_memory_maintenance_scheduler =
            [this](vesk_memory::memory_maintenance::RegisterMemoryMaintenanceSchedulerArgs args) {
              registrations.push_back(std::move(args));
              return keys;
            },
        .release_memory_maintenance_scheduler =
            [this](vesk_memory::memory_maintenance::MemoryMaintenanceSchedulerKeys released) {
              releases.push_back(std::move(released));
              return true;
            },
    };
  }

  // ---- Script ------------------------------------------------------------------------------
  std::shared_ptr<FakeMemoryClient> client = std::make_shared<FakeMemoryClient>();
  std::shared_ptr<vesk_memory::clients::BaseMemoryClient> orchestrator =
      std::make_shared<FakeMemoryClient>();
  std::exception_ptr factory_error;
  vesk_memory::memory_maintenance::MemoryMaintenanceSchedulerKeys keys;

  // ---- What happened -----------------------------------------------------------------------
  std::vector<FactoryCall> factory_calls;
  std::vector<std::pair<std::shared_ptr<vesk_memory::clients::BaseMemoryClient>,
                        std::shared_ptr<const vesk_memory::clients::RetrievalRerankingSearch>>>
      orchestrator_inputs;
  std::vector<vesk_memory::memory_maintenance::RegisterMemoryMaintenanceSchedulerArgs> registrations;
  std::vector<vesk_memory::memory_maintenance::MemoryMaintenanceSchedulerKeys> releases;
};

}  // namespace test_support
