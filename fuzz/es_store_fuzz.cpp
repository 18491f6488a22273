// The engine's Elasticsearch store reading Elasticsearch's answers: the fuzzer's bytes are an
// answer script (support/answer_script.hpp) whose operation line picks what the store does.
//
//   search | list | list_deep | get | cursor | delete_many | touch | insert | update |
//   delete | create_index | list_cols | col_info | reset
//
// list_deep asks for a page past the result window, which walks a point-in-time cursor;
// cursor walks one directly (next, skip, next).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "support/answer_script.hpp"
#include "support/guard.hpp"
#include "support/scripted_target.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch.hpp"

namespace {

using host::Json;
using vesk_memory::clients::ElasticsearchDB;

ElasticsearchDB& store() {
  // Built once: construction sends nothing without auto_create_index, and the store keeps
  // no state between calls beyond its client.
  static const std::shared_ptr<ElasticsearchDB> instance = ElasticsearchDB::from_options(host::Value::map({
      {"host", "127.0.0.1"},
      {"port", 9200},
      {"collection_name", "memories"},
      {"embedding_model_dims", 4},
      {"auto_create_index", false},
  }));
  return *instance;
}

const Json& owner_filter() {
  static const Json filter = {{"user_id", "u1"}, {"agent_id", "a1"}};
  return filter;
}

const std::map<std::string, std::function<void(ElasticsearchDB&)>, std::less<>>& operations() {
  static const std::map<std::string, std::function<void(ElasticsearchDB&)>, std::less<>> table = {
      {"search", [](ElasticsearchDB& s) { s.search({.vectors = {0.1f, 0.2f, 0.3f, 0.4f}, .filters = owner_filter(), .top_k = 3}); }},
      {"list", [](ElasticsearchDB& s) { s.list({.filters = owner_filter(), .limit = 5}); }},
      {"list_deep", [](ElasticsearchDB& s) { s.list({.filters = owner_filter(), .limit = 3, .offset = 10'000}); }},
      {"get", [](ElasticsearchDB& s) { s.get("m1"); }},
      {"cursor",
       [](ElasticsearchDB& s) {
         auto cursor = s.open_list_cursor(owner_filter());
         cursor->next(2);
         cursor->skip(2);
         cursor->next(50);
       }},
      {"delete_many", [](ElasticsearchDB& s) { s.delete_many({"m1", "m2", "m3"}); }},
      {"touch", [](ElasticsearchDB& s) { s.touch_retrieved_at_many({"m1", "m2"}, "2025-01-02T03:04:05Z"); }},
      {"insert",
       [](ElasticsearchDB& s) {
         s.insert({{0.1f, 0.2f, 0.3f, 0.4f}, {0.4f, 0.3f, 0.2f, 0.1f}},
                  {{{"data", "likes tea"}, {"user_id", "u1"}}, {{"data", "likes chess"}, {"user_id", "u1"}}}, {"m1", "m2"});
       }},
      {"update", [](ElasticsearchDB& s) { s.update("m1", std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}, Json{{"data", "x"}}); }},
      {"delete", [](ElasticsearchDB& s) { s.delete_("m1"); }},
      {"create_index", [](ElasticsearchDB& s) { s.create_index(); }},
      {"list_cols", [](ElasticsearchDB& s) { s.list_cols(); }},
      {"col_info", [](ElasticsearchDB& s) { s.col_info("memories"); }},
      {"reset", [](ElasticsearchDB& s) { s.reset(); }},
  };
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk_fuzz::initialise_target();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return vesk_fuzz::run_scripted_operation(data, size, operations(),
                                           [](const auto& operation) { operation(store()); });
}
