// The Elasticsearch store's filter translation: a fuzzed JSON document is turned into the
// query clause the store sends, which must then be writable as the request body.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/pyjson.hpp"
#include "support/guard.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"

namespace {

using vesk_memory::clients::ElasticsearchDB;

const ElasticsearchDB& store() {
  // Translation sends nothing; without auto_create_index neither does construction.
  static const std::shared_ptr<ElasticsearchDB> instance = ElasticsearchDB::from_options(host::Value::map({
      {"host", "127.0.0.1"},
      {"port", 9200},
      {"collection_name", "memories"},
      {"embedding_model_dims", 4},
      {"auto_create_index", false},
  }));
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk_fuzz::initialise_target();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk_fuzz::expect_library_errors_only([&] {
    const host::Json clause = store()._build_es_filter(host::json_loads(vesk_fuzz::text_of(data, size)));
    if (!clause.is_null() && !clause.is_object()) {
      vesk_fuzz::report_finding("filter clause is neither null nor a mapping", host::json_dumps(clause));
    }
    host::json_dumps(clause);
  });
  return 0;
}
