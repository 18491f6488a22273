// A key whose first value was a JSON boolean is mapped by the index as a boolean field, which
// takes true, false and the texts "true", "false" and "" only: any other value under the key
// makes Elasticsearch refuse the whole document. The store refuses such a write before sending
// it, naming the key and the memory, and exactly where the index itself would refuse; nothing
// stored changes. A caller of the manager is told the same.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "elasticsearch/client.hpp"
#include "elasticsearch/errors.hpp"
#include "elasticsearch/indices.hpp"
#include "filter_differential/filter_differential_fixture.hpp"
#include "host/errors.hpp"
#include "host/json.hpp"

namespace vesk_memory::filter_differential {
namespace {

SeedRow boolean_key_row(const std::string& owner, int index, Json flag) {
  Json payload = {{"data", owner + ": flagged memory " + std::to_string(index)},
                  {"hash", owner + "-flagged-" + std::to_string(index)},
                  {"user_id", owner},
                  {"agent_id", AGENT},
                  {"role", "user"},
                  {"source", owner},
                  {"target", AGENT},
                  {"flag", std::move(flag)}};
  return {owner + "-" + std::to_string(index), owner, std::move(payload)};
}

// The first row maps "flag" as a boolean field.
std::vector<SeedRow> boolean_key_rows() {
  return {boolean_key_row("alice", 0, true), boolean_key_row("alice", 1, "false"), boolean_key_row("bob", 0, false),
          boolean_key_row("bob", 1, "")};
}

std::string boolean_write_refusal(const std::function<void()>& write) {
  try {
    write();
  } catch (const host::ValueError& e) {
    return e.what();
  }
  return "";
}

const struct BooleanKeyValue {
  Json value;
  bool readable;
} BOOLEAN_KEY_VALUES[] = {
    {true, true},
    {"true", true},
    {"false", true},
    {"", true},
    {nullptr, true},
    {Json::array({false, "true", nullptr}), true},
    {"yes", false},
    {"TRUE", false},
    {"0", false},
    {1, false},
    {0.0, false},
    {Json::array({true, "maybe"}), false},
    {Json{{"on", true}}, false},
};

TEST(BooleanKeyWrites, AValueTheBooleanFieldRefusesIsRefusedBeforeSending) {
  TwoStores stores({}, boolean_key_rows());
  const auto& target = stores.elasticsearch_target();
  // The same field on a bare index: what the cluster itself does with each value.
  const std::string bare = target.index("boolean-key-bare");
  Json bare_body = Json::object();
  bare_body["mappings"]["properties"]["flag"]["type"] = "boolean";
  target.client().indices().create({.index = bare, .body = std::move(bare_body)});
  auto& store = stores.vector_store(Store::elasticsearch);
  const std::vector<float> vector(DIMS, 1.0f);
  for (const BooleanKeyValue& c : BOOLEAN_KEY_VALUES) {
    SCOPED_TRACE(c.value.dump());
    bool cluster_reads = true;
    try {
      target.client().index({.index = bare, .id = "probe", .document = {{"flag", c.value}}});
    } catch (const elasticsearch::BadRequestError&) {
      cluster_reads = false;
    }
    EXPECT_EQ(cluster_reads, c.readable) << "the index itself";
    const Json payload = {{"data", "flagged"}, {"user_id", "bob"}, {"flag", c.value}};
    // The refused value second in a batch: the batch is refused whole.
    const std::vector<Json> batch = {Json{{"data", "fine"}, {"user_id", "bob"}}, payload};
    const std::string inserted =
        boolean_write_refusal([&] { store.insert({vector, vector}, batch, {"bob-fine", "bob-new"}); });
    const std::string updated = boolean_write_refusal([&] { store.update("bob-0", std::nullopt, payload); });
    if (c.readable) {
      EXPECT_EQ(inserted, "");
      EXPECT_EQ(updated, "");
    } else {
      const std::string named = "' holds a value its boolean field does not read";
      EXPECT_EQ(inserted.rfind("Elasticsearch cannot store memory 'bob-new': metadata key 'flag" + named, 0), 0u)
          << inserted;
      EXPECT_EQ(updated.rfind("Elasticsearch cannot store memory 'bob-0': metadata key 'flag" + named, 0), 0u)
          << updated;
      EXPECT_FALSE(store.get("bob-new").has_value()) << "nothing of a refused batch is stored";
      EXPECT_FALSE(store.get("bob-fine").has_value()) << "nothing of a refused batch is stored";
      EXPECT_EQ(*store.get("bob-0")->payload, stores.rows().at(2).payload) << "a refused update changes nothing";
    }
    stores.restore(Store::elasticsearch);
    for (const char* id : {"bob-new", "bob-fine"}) {
      if (store.get(id)) store.delete_(id);
    }
  }
}

// A key not mapped yet is mapped by its first value: within one batch, a boolean first makes a
// later text under the key a value the index refuses, and a text first makes a later boolean a
// text field's value.
TEST(BooleanKeyWrites, TheFirstValueOfABatchMapsANewKey) {
  TwoStores stores({}, boolean_key_rows());
  auto& store = stores.vector_store(Store::elasticsearch);
  const std::vector<float> vector(DIMS, 1.0f);
  const std::string refused = boolean_write_refusal([&] {
    const std::vector<Json> batch = {Json{{"user_id", "bob"}, {"fresh", nullptr}},
                                     Json{{"user_id", "bob"}, {"fresh", Json::array({true})}},
                                     Json{{"user_id", "bob"}, {"fresh", "later"}}};
    store.insert({vector, vector, vector}, batch, {"bob-a", "bob-b", "bob-c"});
  });
  EXPECT_EQ(refused.rfind("Elasticsearch cannot store memory 'bob-c': metadata key 'fresh'", 0), 0u) << refused;
  for (const char* id : {"bob-a", "bob-b", "bob-c"}) EXPECT_FALSE(store.get(id).has_value()) << id;
  EXPECT_EQ(boolean_write_refusal([&] {
              const std::vector<Json> batch = {Json{{"user_id", "bob"}, {"other", "first"}},
                                               Json{{"user_id", "bob"}, {"other", true}}};
              store.insert({vector, vector}, batch, {"bob-d", "bob-e"});
            }),
            "");
  EXPECT_TRUE(store.get("bob-e").has_value());
}

// Through the manager: the add reports the refusal (its failure line names the key), nothing is
// stored, and every stored memory stays as it was.
TEST(BooleanKeyWrites, TheManagersAddSaysWhyAndStoresNothing) {
  TwoStores stores({}, boolean_key_rows());
  test_support::LogCapture logs;
  const Outcome added = stores.observe_add(Store::elasticsearch, "bob", Json{{"flag", "yes"}});
  EXPECT_TRUE(added.ids.empty()) << describe(added);
  EXPECT_EQ(added.complaints,
            (std::vector<std::string>{
                "[add] Mem0 SDK add failed for scope=USER (ValueError): the scope is skipped, the others still run",
                "memory_operation_failure_cause operation=memory.add error_type=ValueError"}))
      << describe(added);
  std::vector<std::string> cause_lines;
  for (const std::string& line : logs.texts(vesk_core::LogLevel::warning))
    if (line.starts_with("memory_operation_failure_cause operation=memory.add ")) cause_lines.push_back(line);
  ASSERT_EQ(cause_lines.size(), 1u);
  EXPECT_NE(cause_lines[0].find(" cause=Elasticsearch cannot store a memory: metadata key 'flag'"), std::string::npos)
      << cause_lines[0];
  EXPECT_NE(cause_lines[0].find("metadata key 'flag' holds a value its boolean field does not read"), std::string::npos)
      << cause_lines[0];
  EXPECT_EQ(stores.stored_ids(Store::elasticsearch), stores.all_ids());
  EXPECT_EQ(stores.list(Store::elasticsearch, "bob", std::nullopt), stores.list(Store::memory, "bob", std::nullopt));
  // A value the field takes is stored.
  const Outcome taken = stores.observe_add(Store::elasticsearch, "bob", Json{{"flag", "true"}});
  EXPECT_EQ(taken.ids.size(), 1u) << describe(taken);
  EXPECT_TRUE(taken.complaints.empty()) << describe(taken);
}

}  // namespace
}  // namespace vesk_memory::filter_differential
