// Mem0HostedProvider: the hosted memory platform's client (mem0::AsyncMemoryClient) as a
// provider object of the memory-client template, plus the project lookup that gives a hosted
// client its application id.
//
//   auto platform = std::make_shared<mem0::AsyncMemoryClient>("api-key");
//   auto provider = std::make_shared<Mem0HostedProvider>(platform);
//   host::Json rows = co_await provider->search(std::move(kwargs));
//   if (auto* lookup = dynamic_cast<Mem0ProjectCapability*>(provider.get()))
//     host::Json project = co_await lookup->get_project();
//
// Every operation forwards its arguments to the platform client unchanged and returns its
// answer unchanged, but for a batch delete whose answer says the delete failed
// (mem0_delete_answer_defect, mem0_delete_answer.hpp): that answer becomes
// {"failed_ids": [every id asked for]}, after the warning "memory_delete_unconfirmed
// cause=<why> memory_count=<n> memory_ids=<ids>". Failures (the HTTP layer's errors,
// host::JSONDecodeError, the platform client's host::ValueError) propagate unchanged.
#pragma once

#include <memory>

#include "host/json.hpp"
#include "host/task.hpp"
#include "mem0/memory_client.hpp"
#include "vesk_memory/clients/mem0/core/mem0_provider.hpp"

namespace vesk_memory::clients {

// The optional project-lookup capability of a provider (the hosted platform has one; a
// self-hosted server has none).
class Mem0ProjectCapability {
 public:
  virtual ~Mem0ProjectCapability() = default;

  // The project the provider's key works in: a mapping with its "name", or a falsy value
  // when there is none.
  virtual host::Task<host::Json> get_project() = 0;
};

class Mem0HostedProvider final : public Mem0Provider,
                                 public Mem0DeleteAllCapability,
                                 public Mem0GetCapability,
                                 public Mem0ProjectCapability {
 public:
  // Shares `platform` (which must not be null).
  explicit Mem0HostedProvider(std::shared_ptr<mem0::AsyncMemoryClient> platform);

  host::Task<host::Json> add(host::Json kwargs) override;
  host::Task<host::Json> search(host::Json kwargs) override;
  host::Task<host::Json> get_all(host::Json kwargs) override;
  host::Task<host::Json> update(host::Json kwargs) override;
  host::Task<host::Json> batch_delete(host::Json memories) override;

  // The platform deletes by owner in one request.
  Mem0DeleteAllCapability* as_delete_all() noexcept override { return this; }
  host::Task<host::Json> delete_all(host::Json kwargs) override;

  // The platform reads one memory by id.
  Mem0GetCapability* as_get() noexcept override { return this; }
  host::Task<host::Json> get(std::string memory_id) override;

  // The platform client's project.get().
  host::Task<host::Json> get_project() override;

  // The platform client behind this provider.
  const std::shared_ptr<mem0::AsyncMemoryClient>& platform() const noexcept { return _platform; }

 private:
  // Set at construction, never null.
  std::shared_ptr<mem0::AsyncMemoryClient> _platform;
};

}  // namespace vesk_memory::clients
