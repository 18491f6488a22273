#include "vesk_memory/clients/mem0/http/mem0_hosted_provider.hpp"

#include <cassert>
#include <utility>

namespace vesk_memory::clients {

Mem0HostedProvider::Mem0HostedProvider(std::shared_ptr<mem0::AsyncMemoryClient> platform)
    : _platform(std::move(platform)) {
  assert(_platform != nullptr);
}

// Each operation keeps its own reference to the platform client, so a provider released while
// a call is in flight does not pull the client from under it.

host::Task<host::Json> Mem0HostedProvider::add(host::Json kwargs) {
  std::shared_ptr<mem0::AsyncMemoryClient> platform = _platform;
  co_return co_await platform->add(std::move(kwargs));
}

host::Task<host::Json> Mem0HostedProvider::search(host::Json kwargs) {
  std::shared_ptr<mem0::AsyncMemoryClient> platform = _platform;
  co_return co_await platform->search(std::move(kwargs));
}

host::Task<host::Json> Mem0HostedProvider::get_all(host::Json kwargs) {
  std::shared_ptr<mem0::AsyncMemoryClient> platform = _platform;
  co_return co_await platform->get_all(std::move(kwargs));
}

host::Task<host::Json> Mem0HostedProvider::update(host::Json kwargs) {
  std::shared_ptr<mem0::AsyncMemoryClient> platform = _platform;
  co_return co_await platform->update(std::move(kwargs));
}

host::Task<host::Json> Mem0HostedProvider::batch_delete(host::Json memories) {
  std::shared_ptr<mem0::AsyncMemoryClient> platform = _platform;
  co_return co_await platform->batch_delete(std::move(memories));
}

host::Task<host::Json> Mem0HostedProvider::delete_all(host::Json kwargs) {
  std::shared_ptr<mem0::AsyncMemoryClient> platform = _platform;
  co_return co_await platform->delete_all(std::move(kwargs));
}

host::Task<host::Json> Mem0HostedProvider::get_project() {
  std::shared_ptr<mem0::AsyncMemoryClient> platform = _platform;
  co_return co_await platform->project.get();
}

}  // namespace vesk_memory::clients
