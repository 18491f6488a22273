#include "vesk_memory/clients/mem0/http/mem0_hosted_provider.hpp"

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/pyjson.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/mem0/http/mem0_delete_answer.hpp"

namespace vesk_memory::clients {

Mem0HostedProvider::Mem0HostedProvider(std::shared_ptr<mem0::AsyncMemoryClient> platform)
    : _platform(std::move(platform)) {
  assert(_platform != nullptr);
}

namespace {

const std::shared_ptr<vesk_core::Logger>& hosted_provider_logger() {
  static const auto instance =
      vesk_core::LoggerManager().get_logger("vesk_memory.clients.mem0.http.mem0_hosted_provider");
  return instance;
}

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

host::Task<host::Json> Mem0HostedProvider::get(std::string memory_id) {
  std::shared_ptr<mem0::AsyncMemoryClient> platform = _platform;  // kept for the call
  co_return co_await platform->get(std::move(memory_id));
}

host::Task<host::Json> Mem0HostedProvider::batch_delete(host::Json memories) {
  std::vector<std::string> ids;
  if (memories.is_array()) {
    for (const host::Json& item : memories) {
      const host::Json id = item.is_object() ? item.value("memory_id", host::Json()) : host::Json();
      if (!id.is_null()) ids.push_back(host::py_str(id));
    }
  }
  std::shared_ptr<mem0::AsyncMemoryClient> platform = _platform;  // kept for the call, as above
  host::Json answer = co_await platform->batch_delete(std::move(memories));
  // One answer speaks for the whole batch: when it says the delete failed, none of it counts.
  std::optional<std::string> defect = mem0_delete_answer_defect(answer);
  if (!defect) co_return answer;
  report_unconfirmed_deletes(*hosted_provider_logger(), {{*defect, ids}});
  host::Json failed_ids = host::Json::array();
  for (std::string& id : ids) failed_ids.push_back(std::move(id));
  co_return host::Json{{"failed_ids", std::move(failed_ids)}};
}

host::Task<host::Json> Mem0HostedProvider::delete_all(host::Json kwargs) {
  return forward(_platform, &mem0::AsyncMemoryClient::delete_all, std::move(kwargs));
}

host::Task<host::Json> Mem0HostedProvider::get_project() {
  std::shared_ptr<mem0::AsyncMemoryClient> platform = _platform;  // kept for the call, as above
  co_return co_await platform->project.get();
}

}  // namespace vesk_memory::clients
