#include "vesk_memory/clients/mem0/http/mem0_hosted_provider.hpp"

#include <cassert>
#include <utility>

namespace vesk_memory::clients {

Mem0HostedProvider::Mem0HostedProvider(std::shared_ptr<mem0::AsyncMemoryClient> platform)
    : _platform(std::move(platform)) {
  assert(_platform != nullptr);
}

namespace {

using PlatformCall = host::Task<host::Json> (mem0::AsyncMemoryClient::*)(host::Json);

// One platform call with `args`. The call keeps its own reference to the platform client, so
// a provider released while the call is in flight does not pull the client from under it.
host::Task<host::Json> forward(std::shared_ptr<mem0::AsyncMemoryClient> platform, PlatformCall call,
                               host::Json args) {
  co_return co_await ((*platform).*call)(std::move(args));
}

}  // namespace

host::Task<host::Json> Mem0HostedProvider::add(host::Json kwargs) {
  return forward(_platform, &mem0::AsyncMemoryClient::add, std::move(kwargs));
}

host::Task<host::Json> Mem0HostedProvider::search(host::Json kwargs) {
  return forward(_platform, &mem0::AsyncMemoryClient::search, std::move(kwargs));
}

host::Task<host::Json> Mem0HostedProvider::get_all(host::Json kwargs) {
  return forward(_platform, &mem0::AsyncMemoryClient::get_all, std::move(kwargs));
}

host::Task<host::Json> Mem0HostedProvider::update(host::Json kwargs) {
  return forward(_platform, &mem0::AsyncMemoryClient::update, std::move(kwargs));
}

host::Task<host::Json> Mem0HostedProvider::batch_delete(host::Json memories) {
  return forward(_platform, &mem0::AsyncMemoryClient::batch_delete, std::move(memories));
}

host::Task<host::Json> Mem0HostedProvider::delete_all(host::Json kwargs) {
  return forward(_platform, &mem0::AsyncMemoryClient::delete_all, std::move(kwargs));
}

host::Task<host::Json> Mem0HostedProvider::get_project() {
  std::shared_ptr<mem0::AsyncMemoryClient> platform = _platform;  // kept for the call, as above
  co_return co_await platform->project.get();
}

}  // namespace vesk_memory::clients
