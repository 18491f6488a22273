#include "vesk_memory/memory_maintenance/store/reembed.hpp"

#include <string>
#include <utility>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/text.hpp"
#include "mem0/vector_stores/memory.hpp"
#include "vesk_memory/backends/mem0/adapter.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"

namespace vesk_memory::memory_maintenance {
namespace {

// The store `source` configures, opened to be read: an index is never created by it.
std::shared_ptr<mem0::VectorStoreBase> open_reembed_source(const builder::MemoryConfigInput& source) {
  const host::Value native = backends::Mem0BackendAdapter::_compile_config(source);
  const host::Value* section = native.find("vector_store");
  const host::Value* provider = section != nullptr && section->is_map() ? section->find("provider") : nullptr;
  const host::Value* config = section != nullptr && section->is_map() ? section->find("config") : nullptr;
  const std::string name = provider != nullptr && provider->is_string() ? host::lower(host::py_strip(provider->as_string())) : "";
  const host::Value options = config != nullptr && config->is_map() ? *config : host::Value(host::Value::Map{});
  if (name == "memory") return mem0::MemoryVectorStore::from_options(options);
  if (name == "elasticsearch") {
    host::Value::Map map = options.as_map();
    map.insert_or_assign("auto_create_index", host::Value(false));
    return std::make_shared<clients::ElasticsearchDB>(std::move(map));
  }
  throw host::ValueError("A store moves to another embedder from the embedded (\"memory\") or Elasticsearch store, "
                         "not from '" + name + "'");
}

}  // namespace

host::Task<mem0::ReembedReport> reembed_memory_store(builder::MemoryConfigInput source,
                                                     std::shared_ptr<clients::BaseMemoryClient> target,
                                                     mem0::ReembedObserver observer, std::size_t batch_size) {
  auto engine_client = std::dynamic_pointer_cast<clients::Mem0SDKClient>(target);
  if (!engine_client)
    throw host::in_own_words(host::ValueError("A store moves to another embedder through a manager of the in-process engine"));
  co_await engine_client->_ensure_initialized();
  std::shared_ptr<mem0::VectorStoreBase> store = co_await host::to_thread([source] { return open_reembed_source(source); });
  co_return co_await mem0::reembed_rows(std::move(store), engine_client->engine(), std::move(observer), batch_size);
}

}  // namespace vesk_memory::memory_maintenance
